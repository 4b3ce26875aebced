/*
 * Wraps p2p::Stream byte reads and writes as string and JSON operations with a byte cap;
 * readFirstJSON hands the JSON parser a reader that stops at the cap.
 */
#include "talvocore/core/stream_util.h"

#include <chrono>

namespace lk::core {

Error writeString(p2p::Stream& s, std::string_view data) {
  return s.Write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

Result<json::Value> readFirstJSON(p2p::Stream& s, std::size_t cap) {
  std::size_t seen = 0;
  auto read = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    // The reader never sees more than cap bytes: past it the stream looks ended.
    if (seen >= cap) return std::size_t{0};
    // With cap 100 and 96 bytes already seen, a request for 4096 bytes is cut to 4.
    n = std::min(n, cap - seen);
    auto got = s.Read(reinterpret_cast<std::uint8_t*>(buf), n);
    if (got.ok()) seen += *got;
    return got;
  };
  return json::readFirstValue(read, cap);
}

Result<std::string> readUpTo(p2p::Stream& s, std::size_t cap) {
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    auto got = s.Read(reinterpret_cast<std::uint8_t*>(buf), std::min(sizeof buf, cap - out.size()));
    // A read error returns the error alone; bytes gathered before it are dropped.
    if (!got) return got.error();
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

MonoTime deadlineIn(Duration d) { return std::chrono::steady_clock::now() + d; }

}  // namespace lk::core
