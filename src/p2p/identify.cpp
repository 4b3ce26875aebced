/*
 * Converts identify info to and from its protobuf form. Encoding writes every field as it is.
 * Decoding bounds what a peer's message can make us hold, skips addresses that do not parse and
 * rejects a public key that belongs to another peer.
 */
#include "p2p/identify.h"

#include "p2p/pb/identify.pb.h"

namespace lk::p2p {

Bytes encodeIdentify(const IdentifyInfo& info) {
  pb::Identify m;
  m.set_protocolversion(info.protocolVersion);
  m.set_agentversion(info.agentVersion);
  // With no key the field stays unset, so decodeIdentify sees has_publickey false and leaves
  // info.publicKey empty.
  if (info.publicKey) m.set_publickey(info.publicKey->marshal());
  for (const auto& a : info.listenAddrs) m.add_listenaddrs(a.bytes());
  if (!info.observedAddr.empty()) m.set_observedaddr(info.observedAddr.bytes());
  for (const auto& p : info.protocols) m.add_protocols(p);
  return m.SerializeAsString();
}

Result<IdentifyInfo> decodeIdentify(ByteView data, const PeerID& peer) {
  if (data.size() > kMaxIdentifyBytes) return Error::New("identify message too large");
  pb::Identify m;
  // The size check above keeps the int cast exact, since 64 KiB fits in an int.
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) return Error::New("malformed identify message");
  IdentifyInfo info;
  info.protocolVersion = m.protocolversion();
  info.agentVersion = m.agentversion();
  if (m.has_publickey()) {
    auto k = unmarshalPublicKey(m.publickey());
    if (!k.ok()) return wrapf("identify public key", k.error());
    if (!peer.empty() && !peer.matchesPublicKey(*k)) return Error::New("identify public key does not match the peer");
    info.publicKey = *k;
  }
  for (const auto& a : m.listenaddrs()) {
    // Only parsed addresses count toward kMaxIdentifyAddrs, so unparsable entries never push out
    // valid ones; entries after the 64th kept address are ignored.
    if (info.listenAddrs.size() >= kMaxIdentifyAddrs) break;
    auto ma = Multiaddr::fromBytes(a);
    if (ma.ok()) info.listenAddrs.push_back(*ma);
  }
  if (m.has_observedaddr()) {
    auto ma = Multiaddr::fromBytes(m.observedaddr());
    if (ma.ok()) info.observedAddr = *ma;
  }
  for (const auto& p : m.protocols()) {
    if (info.protocols.size() >= kMaxIdentifyProtocols) break;
    info.protocols.push_back(p);
  }
  return info;
}

}  // namespace lk::p2p
