// Transport parameters received in the TLS extension.
#include <cstddef>
#include <cstdint>

#include "quic/transport_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lk::quic::TransportParams p;
  lk::quic::DecodeTransportParams(data, size, (size & 1) != 0, p);
  return 0;
}
