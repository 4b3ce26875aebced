// Packet headers of received datagrams, long and short.
#include <cstddef>
#include <cstdint>

#include "quic/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t off = 0;
  // Several packets may share one datagram; packetSize steps to the next, and a non-null return
  // stops the loop.
  while (off < size) {
    lk::quic::PacketHeader h;
    if (lk::quic::ParseHeader(data + off, size - off, 8, h) != nullptr) break;
    // A size of zero would loop forever, and a size past the remaining bytes would read outside
    // the buffer.
    if (h.packetSize == 0 || h.packetSize > size - off) __builtin_trap();
    off += h.packetSize;
  }
  return 0;
}
