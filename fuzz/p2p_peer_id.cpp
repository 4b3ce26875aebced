// Peer IDs arrive as text in pairing codes, addresses and protocol messages,
// and as multihash bytes inside multiaddrs; keys arrive as protobufs.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/keys.h"
#include "p2p/peer_id.h"

using lk::p2p::PeerID;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto id = PeerID::decode(in)) {
    auto viaText = PeerID::decode(id->toString());
    auto viaCID = PeerID::decode(id->toCID());
    if (!viaText || !(*viaText == *id) || !viaCID || !(*viaCID == *id)) std::abort();
    (void)id->extractPublicKey();
  }
  if (auto id = PeerID::fromBytes(in)) {
    if (id->bytes() != in) std::abort();
  }
  if (auto pub = lk::p2p::unmarshalPublicKey(in)) {
    auto again = lk::p2p::unmarshalPublicKey(pub->marshal());
    if (!again || !(*again == *pub)) std::abort();
  }
  (void)lk::p2p::unmarshalPrivateKey(in);
  return 0;
}
