// Pairing codes come from links, QR codes and other peers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "talvocore/core/peer_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view code(reinterpret_cast<const char*>(data), size);
  auto rec = lk::core::ParsePairingCode(code);
  if (!rec) return 0;
  // A parsed record is valid, so it encodes, and the encoding reads back unchanged.
  auto again = lk::core::PairingCode(*rec);
  if (!again) std::abort();
  auto back = lk::core::ParsePairingCode(*again);
  if (!back || !(*back == *rec)) std::abort();
  return 0;
}
