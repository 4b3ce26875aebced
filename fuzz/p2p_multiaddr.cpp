// Multiaddrs arrive as text (pairing codes, settings) and as bytes (identify,
// relay and address-exchange messages).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/multiaddr.h"

using lk::p2p::Multiaddr;

namespace {
void checkRoundTrip(const Multiaddr& m) {
  auto fromBin = Multiaddr::fromBytes(m.bytes());
  auto fromText = Multiaddr::parse(m.toString());
  if (!fromBin || !(*fromBin == m) || !fromText || !(*fromText == m)) std::abort();
  (void)m.last();
  (void)m.withoutLast();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = Multiaddr::parse(in)) checkRoundTrip(*m);
  if (auto m = Multiaddr::fromBytes(in)) checkRoundTrip(*m);
  return 0;
}
