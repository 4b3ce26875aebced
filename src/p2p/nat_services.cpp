/*
 * Converts the DCUtR and AutoNAT protobuf messages to and from the header's types, picks which
 * addresses a dial-back may target, and rate-limits dial-backs. Decoders keep at most
 * kMaxPunchAddrs addresses and drop ones that fail to parse instead of failing the whole message.
 */
#include "p2p/nat_services.h"

#include "p2p/pb/autonat.pb.h"
#include "p2p/pb/dcutr.pb.h"
#include "p2p/raw_stream.h"
#include "p2p/quic_transport.h"

namespace lk::p2p {

Bytes encodeHolePunch(const HolePunchMsg& m) {
  pb::HolePunch h;
  h.set_type(m.sync ? pb::HolePunch::SYNC : pb::HolePunch::CONNECT);
  for (const auto& a : m.addrs) h.add_obsaddrs(a.bytes());
  return h.SerializeAsString();
}

Result<HolePunchMsg> decodeHolePunch(ByteView data) {
  pb::HolePunch h;
  // IsInitialized rejects a message that lacks a required field.
  if (!h.ParsePartialFromArray(data.data(), static_cast<int>(data.size())) || !h.IsInitialized())
    return Error::New("malformed hole punch message");
  HolePunchMsg m;
  m.sync = h.type() == pb::HolePunch::SYNC;
  for (const auto& a : h.obsaddrs()) {
    // The cap counts kept addresses, so unparsable entries are skipped without using up a slot.
    if (m.addrs.size() >= kMaxPunchAddrs) break;
    auto ma = Multiaddr::fromBytes(a);
    if (ma.ok()) m.addrs.push_back(*ma);
  }
  return m;
}

Result<DialRequest> decodeDialRequest(ByteView data) {
  pb::AutoNAT m;
  if (!m.ParsePartialFromArray(data.data(), static_cast<int>(data.size())))
    return Error::New("malformed autonat message");
  // Only a DIAL carrying a peer is accepted; other AutoNAT types are errors here.
  if (m.type() != pb::AutoNAT::DIAL || !m.has_dial() || !m.dial().has_peer())
    return Error::New("autonat message is not a dial request");
  DialRequest r;
  auto p = PeerID::fromBytes(m.dial().peer().id());
  if (!p.ok()) return wrapf("autonat peer", p.error());
  r.peer = *p;
  for (const auto& a : m.dial().peer().addrs()) {
    if (r.addrs.size() >= kMaxPunchAddrs) break;
    auto ma = Multiaddr::fromBytes(a);
    if (ma.ok()) r.addrs.push_back(*ma);
  }
  return r;
}

Bytes encodeDialRequest(const DialRequest& r) {
  pb::AutoNAT m;
  m.set_type(pb::AutoNAT::DIAL);
  auto* peer = m.mutable_dial()->mutable_peer();
  peer->set_id(r.peer.bytes());
  for (const auto& a : r.addrs) peer->add_addrs(a.bytes());
  return m.SerializeAsString();
}

Bytes encodeDialResponse(DialStatus st, const std::string& text, const Multiaddr& addr) {
  pb::AutoNAT m;
  m.set_type(pb::AutoNAT::DIAL_RESPONSE);
  auto* r = m.mutable_dialresponse();
  // The DialStatus numbers go on the wire unchanged.
  r->set_status(static_cast<pb::AutoNAT::ResponseStatus>(static_cast<int>(st)));
  if (!text.empty()) r->set_statustext(text);
  if (!addr.empty()) r->set_addr(addr.bytes());
  return m.SerializeAsString();
}

std::vector<Multiaddr> dialBackCandidates(const std::vector<Multiaddr>& addrs, const Multiaddr& observed,
                                          std::size_t max) {
  std::vector<Multiaddr> out;
  // Only IPv4 observations are compared; without an ip4 value in observed no address is returned.
  auto ip = observed.valueFor(proto::IP4);
  if (!ip) return out;
  for (const auto& a : addrs) {
    if (out.size() >= max) break;
    if (a.has(proto::P2PCircuit) || !isQuicAddr(a)) continue;
    auto aip = a.valueFor(proto::IP4);  // names are never resolved for a dial-back
    // Addresses with no ip4 value, such as DNS ones, fail here.
    if (!aip || *aip != *ip) continue;
    // Compares whole encodings, so an address listed twice is dialled once.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

bool DialBackLimiter::allow(const PeerID& p) {
  MonoTime now = clock_.now();
  std::lock_guard<std::mutex> l(mu_);
  while (!recent_.empty() && now - recent_.front() >= std::chrono::minutes(1)) recent_.pop_front();
  auto it = last_.find(p);
  if (it != last_.end() && now - it->second < perPeer_) return false;
  // A refused request records nothing, so it neither extends the peer's wait nor fills the window.
  if (recent_.size() >= global_) return false;
  recent_.push_back(now);
  last_[p] = now;
  // Past 4096 peers, entries older than perPeer_ are dropped; they could no longer refuse
  // anything.
  if (last_.size() > 4096) {
    for (auto i = last_.begin(); i != last_.end();) i = now - i->second >= perPeer_ ? last_.erase(i) : std::next(i);
  }
  return true;
}

}  // namespace lk::p2p
