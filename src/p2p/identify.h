#pragma once
// The identify message ("/ipfs/id/1.0.0" answers it, "/ipfs/id/push/1.0.0"
// pushes it): one uvarint-length-prefixed protobuf per stream.
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "p2p/keys.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

namespace lk::p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kAgentVersion = "talvo-core";
inline constexpr std::string_view kIdentifyProtocolVersion = "ipfs/0.1.0";
// Bounds on what a peer's identify message can make us hold.
inline constexpr std::size_t kMaxIdentifyBytes = 64 * 1024;
inline constexpr std::size_t kMaxIdentifyAddrs = 64;
inline constexpr std::size_t kMaxIdentifyProtocols = 256;

struct IdentifyInfo {
  std::string protocolVersion;
  std::string agentVersion;
  std::optional<PublicKey> publicKey;
  std::vector<Multiaddr> listenAddrs;
  Multiaddr observedAddr;
  std::vector<std::string> protocols;
};

Bytes encodeIdentify(const IdentifyInfo& info);
// Parses one message. Addresses that do not parse are skipped; lists beyond
// the bounds are cut. A public key that does not belong to `peer` (when peer
// is not empty) is an error.
Result<IdentifyInfo> decodeIdentify(ByteView pb, const PeerID& peer);

}  // namespace lk::p2p
