// Protobuf messages and certificates that peers and relays send us.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/identify.h"
#include "p2p/noise.h"
#include "p2p/pb/autonat.pb.h"
#include "p2p/pb/dcutr.pb.h"
#include "p2p/relay_msg.h"
#include "p2p/tls_cert.h"

using namespace lk;
using namespace lk::p2p;

// The first byte picks one of eight decoders by its value modulo 8, and the rest is the message;
// for example, 0x0E gives 14 % 8 = 6, the signed-key case.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteView in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: {
      auto i = decodeIdentify(in, PeerID());
      // A decoded identify must respect kMaxIdentifyAddrs and kMaxIdentifyProtocols, whatever
      // counts the input claims.
      if (i.ok() && (i->listenAddrs.size() > kMaxIdentifyAddrs || i->protocols.size() > kMaxIdentifyProtocols))
        std::abort();
      break;
    }
    case 1: {
      auto r = relay::parseReserveResponse(in);
      // A reserve response that parses may hold at most 64 addresses.
      if (r.ok() && r->addrs.size() > 64) std::abort();
      break;
    }
    case 2: (void)relay::parseConnectResponse(in); break;
    case 3: (void)relay::parseStopConnect(in); break;
    case 4: {
      Key32 k{};
      (void)verifyNoisePayload(in, k);
      break;
    }
    case 5: {
      // Partial parsing accepts messages with required fields missing, so both message types are
      // parsed from the same bytes even when incomplete.
      pb::HolePunch h;
      (void)h.ParsePartialFromArray(in.data(), static_cast<int>(in.size()));
      pb::AutoNAT a;
      (void)a.ParsePartialFromArray(in.data(), static_cast<int>(in.size()));
      break;
    }
    case 6: {
      auto sk = decodeSignedKey(in);
      // A signed key that decodes must encode back to exactly the input, so only one encoding is
      // accepted per key.
      if (sk.ok() && encodeSignedKey(sk->publicKey, sk->signature) != Bytes(in)) std::abort();
      break;
    }
    // The input is treated as a one-certificate chain, checked against the current time.
    case 7: (void)verifyTlsChain({Bytes(in)}, std::chrono::system_clock::now()); break;
  }
  return 0;
}
