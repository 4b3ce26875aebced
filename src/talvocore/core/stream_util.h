#pragma once
// Bounded reads and whole writes on peer streams, for the node's JSON-line
// protocols. Deadlines are the stream's own; these helpers only bound bytes.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "p2p/host.h"

namespace lk::core {

// Writes all of data.
Error writeString(p2p::Stream& s, std::string_view data);
// Reads the first JSON value, seeing at most cap bytes; returns as soon as
// the value ends, without waiting for a line feed or the end of the stream.
Result<json::Value> readFirstJSON(p2p::Stream& s, std::size_t cap);
// Reads until the end of the stream or until cap bytes were read.
Result<std::string> readUpTo(p2p::Stream& s, std::size_t cap);
// A stream deadline d from now (real monotonic time, as the host measures it).
MonoTime deadlineIn(Duration d);

}  // namespace lk::core
