#pragma once
// UDP payloads on a stream (framed mode): a 2-byte big-endian length (1 to
// 65507) followed by the payload, any number of them in both directions.
#include <span>
#include <string_view>

#include "base/error.h"
#include "talvocore/forward/stream_io.h"

namespace lk::forward {

// Writes one framed payload; a length of 0 or above 65507 fails with "invalid
// UDP payload length %d" before anything is written.
Error writePacket(const WriteFn& write, std::string_view payload);

// Reads one framed payload into the front of buf and returns that part of buf.
// A length of 0, above 65507 or above buf's size fails with "invalid UDP packet
// length %d"; the stream must then be ended. Callers pass 65507 bytes.
Result<std::string_view> readPacket(const ReadFn& read, std::span<char> buf);

}  // namespace lk::forward
