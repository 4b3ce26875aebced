/*
 * Frames UDP payloads on a stream: writePacket sends a 2-byte big-endian length and then the
 * payload, and readPacket reads the length, checks it and reads that many bytes back.
 */
#include "talvocore/forward/udp_packet.h"

#include <array>
#include <cstring>

#include "base/text.h"
#include "talvocore/forward/protocols.h"

namespace lk::forward {

namespace {
// Payloads up to this size go out with their header in one write.
constexpr std::size_t kCoalesceLimit = 2048;
}  // namespace

Error writePacket(const WriteFn& write, std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxUDPPayload) {
    return Error::New(format("invalid UDP payload length {}", payload.size()));
  }
  // For payloads above kCoalesceLimit, only the 2 header bytes of msg are used, and the payload
  // goes out as a second piece.
  std::array<char, 2 + kCoalesceLimit> msg;
  // A length of 1500 (0x5DC) gives the bytes 0x05 and 0xDC.
  msg[0] = static_cast<char>(payload.size() >> 8);
  msg[1] = static_cast<char>(payload.size());
  if (payload.size() <= kCoalesceLimit) {
    std::memcpy(msg.data() + 2, payload.data(), payload.size());
    return writeFull(write, {std::string_view(msg.data(), 2 + payload.size())});
  }
  return writeFull(write, {std::string_view(msg.data(), 2), payload});
}

Result<std::string_view> readPacket(const ReadFn& read, std::span<char> buf) {
  std::array<char, 2> hdr;
  if (Error e = readFull(read, hdr.data(), hdr.size())) return e;
  // The unsigned char casts keep a byte such as 0x80 from sign-extending into the length.
  std::size_t n = static_cast<std::size_t>(static_cast<unsigned char>(hdr[0])) << 8 |
                  static_cast<unsigned char>(hdr[1]);
  // On this error the payload bytes are still unread, so the stream's framing is lost.
  if (n == 0 || n > kMaxUDPPayload || n > buf.size()) return Error::New(format("invalid UDP packet length {}", n));
  if (Error e = readFull(read, buf.data(), n)) return e;
  return std::string_view(buf.data(), n);
}

}  // namespace lk::forward
