// Frame parsing of a decrypted packet payload.
#include <cstddef>
#include <cstdint>

#include "quic/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lk::quic::Reader r(data, size);
  lk::quic::Frame f;
  lk::quic::AckFrame ack;
  // Frames are parsed back to back; a nonzero result stops the loop.
  while (!r.Empty()) {
    if (lk::quic::ParseFrame(r, f, ack, 3)) break;
    // Frame data points into the input; any end outside it traps.
    if (f.dataLen && (f.data < data || f.data + f.dataLen > data + size)) __builtin_trap();
  }
  return 0;
}
