// Relay address exchange and the public endpoint: which addresses count as
// direct candidates, asking the identification server for the public
// endpoint, publishing candidates and relayed-only peers to the relay, and
// taking the relay's pushes of the peers' candidates.
#include <algorithm>
#include <array>
#include <cstdint>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "talvocore/core/holepunch.h"
#include "talvocore/core/node.h"
#include "talvocore/core/stream_util.h"

namespace lk::core {

namespace {

// Read caps: an identification reply, the relay's reply to a publish (read and discarded), and a
// relay push, whose limit is enforced by reading one byte more.
constexpr std::size_t kIdentificationReadCap = 4096;
constexpr std::size_t kPublishDrainCap = 4096;
constexpr std::size_t kMaxPush = 65536;
constexpr std::size_t kMaxPushMembers = 256;
// At most this many candidates per peer are kept from one push; any further ones for that peer are
// ignored.
constexpr std::size_t kMaxCandidatesPerPeer = 32;

// An IPv4 prefix given as its base address and prefix length in bits.
struct Range4 {
  std::uint32_t base;
  int bits;
};

// Packs four octets big-endian, e.g. ip4(10, 0, 0, 1) is 0x0A000001.
constexpr std::uint32_t ip4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

bool inRange(std::uint32_t ip, const Range4& r) {
  std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - r.bits);
  return (ip & mask) == (r.base & mask);
}

// Takes the IP4 value that valueFor returns, requires exactly 4 bytes and packs them big-endian,
// e.g. bytes C0 A8 01 02 give 0xC0A80102.
std::optional<std::uint32_t> ip4Of(const p2p::Multiaddr& ma) {
  auto v = ma.valueFor(p2p::proto::IP4);
  if (!v || v->size() != 4) return std::nullopt;
  auto b = [&](int i) { return std::uint32_t(std::uint8_t((*v)[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// IPv4 ranges of the special-purpose registry that are not globally reachable.
bool ip4Public(std::uint32_t ip) {
  // An address is public unless any listed range contains it, so the order of the list does not
  // matter.
  static const Range4 special[] = {
      {ip4(0, 0, 0, 0), 8},     {ip4(10, 0, 0, 0), 8},      {ip4(100, 64, 0, 0), 10},  {ip4(127, 0, 0, 0), 8},
      {ip4(169, 254, 0, 0), 16}, {ip4(172, 16, 0, 0), 12},  {ip4(192, 0, 0, 0), 24},   {ip4(192, 0, 2, 0), 24},
      {ip4(192, 88, 99, 0), 24}, {ip4(192, 168, 0, 0), 16}, {ip4(198, 18, 0, 0), 15},  {ip4(198, 51, 100, 0), 24},
      {ip4(203, 0, 113, 0), 24}, {ip4(224, 0, 0, 0), 4},    {ip4(240, 0, 0, 0), 4},
  };
  for (const auto& r : special) {
    if (inRange(ip, r)) return false;
  }
  return true;
}

// IPv6: global unicast (2000::/3) outside the registry's non-global blocks.
bool ip6Public(const Bytes& v) {
  // Requires a 16-byte address. The next test keeps only first bytes 0x20 to 0x3f, i.e. 2000::/3,
  // before the listed blocks are excluded.
  if (v.size() != 16) return false;
  auto b = [&](int i) { return std::uint8_t(v[i]); };
  if ((b(0) & 0xe0) != 0x20) return false;
  if (b(0) == 0x20 && b(1) == 0x01 && b(2) == 0x0d && b(3) == 0xb8) return false;  // 2001:db8::/32
  if (b(0) == 0x20 && b(1) == 0x01 && b(2) < 0x02) return false;                    // 2001::/23
  if (b(0) == 0x20 && b(1) == 0x02) return false;                                    // 2002::/16
  if (b(0) == 0x3f && b(1) == 0xff && (b(2) & 0xf0) == 0) return false;              // 3fff::/20
  return true;
}

// Matching ignores case and one trailing dot, so "LOCALHOST." equals "localhost". Suffixes are
// checked with a leading dot, so "a.home.arpa" and "x.test" are rejected but "mytest" is not.
bool dnsPublic(std::string name) {
  name = asciiLower(name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  static const char* specialNames[] = {"localhost", "example.com", "example.net", "example.org"};
  for (const char* s : specialNames) {
    if (name == s || hasSuffix(name, std::string(".") + s)) return false;
  }
  static const char* specialTLDs[] = {"local", "test", "invalid", "example", "onion", "internal", "home.arpa"};
  for (const char* s : specialTLDs) {
    if (name == s || hasSuffix(name, std::string(".") + s)) return false;
  }
  return true;
}

// Joins the items with single spaces inside brackets, e.g. {"x","y"} gives "[x y]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

bool isDirectQUICCandidate(const p2p::Multiaddr& ma) {
  std::string text = ma.toString();
  if (text.find("/quic-v1") == std::string::npos || text.find("/p2p-circuit") != std::string::npos) return false;
  auto ip = ip4Of(ma);
  auto port = ma.valueFor(p2p::proto::UDP);
  // The UDP value must be the 2-byte port, and port 0 is refused.
  if (!ip || !port || port->size() != 2 || ((*port)[0] == 0 && (*port)[1] == 0)) return false;
  // Global unicast: everything but unspecified, loopback, link-local,
  // multicast and the limited broadcast address.
  if (*ip == 0 || inRange(*ip, {ip4(127, 0, 0, 0), 8}) || inRange(*ip, {ip4(169, 254, 0, 0), 16}) ||
      inRange(*ip, {ip4(224, 0, 0, 0), 4}) || *ip == 0xffffffffu)
    return false;
  return true;
}

bool isPublicAddr(const p2p::Multiaddr& ma) {
  for (const auto& c : ma.components()) {
    switch (c.code) {
      case p2p::proto::IP4:
        return c.value.size() == 4 && ip4Public(*ip4Of(ma));
      case p2p::proto::IP6:
        return ip6Public(c.value);
      case p2p::proto::DNS:
      case p2p::proto::DNS4:
      case p2p::proto::DNS6:
      case p2p::proto::DNSAddr:
        return dnsPublic(c.valueText());
      default:
        return false;
    }
  }
  return false;
}

// Relays hole-punch events to the node's event feed.
void RelayHolePunch::event(std::string line) { node->events().post(std::move(line)); }

// A peer counts as paired when the node's store has a record under its ID text.
bool RelayHolePunch::isPaired(const p2p::PeerID& peer) const { return node->Peers->Get(peer.toString()).second; }

// The peer's peerstore addresses, filtered to direct candidates and deduplicated, in first-seen
// order.
std::vector<p2p::Multiaddr> RelayHolePunch::candidatesOf(const p2p::PeerID& peer) const {
  std::vector<p2p::Multiaddr> out;
  for (const auto& a : node->Host->Peerstore().Addrs(peer)) {
    if (!isDirectQUICCandidate(a)) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// Connects to the identification server, sends one GetPublicMultiAddress request line, half-closes
// and parses the first JSON value of the reply. The "data" member is standard base64 and is
// decoded into the observed address, which must itself be a direct QUIC candidate.
Result<p2p::Multiaddr> RelayHolePunch::identifyPublicEndpoint(const ContextPtr& c) {
  auto ma = p2p::Multiaddr::parse(identification);
  if (!ma) return ma.error();
  auto server = splitP2PAddr(*ma);
  if (!server) return server.error();
  auto& host = *node->Host;
  if (auto e = host.Connect(c, {server->id, server->addrs})) return e;
  auto s = host.NewStream(c, server->id, {kIdentificationProtocol});
  if (!s) return s.error();
  struct Closer {
    p2p::Stream& s;
    ~Closer() { (void)s.Close(); }
  } closer{**s};
  (void)(*s)->SetDeadline(deadlineIn(node->timings().identifyDeadline));
  if (auto e = writeString(**s, "{\"type\":\"GetPublicMultiAddress\"}\n")) return e;
  // Half-closing marks the end of the request for the server, while the reply can still be read.
  if (auto e = (*s)->CloseWrite()) return e;
  auto raw = readUpTo(**s, kIdentificationReadCap);
  if (!raw) return raw.error();
  auto v = json::parseFirst(*raw);
  if (!v) return v.error();
  // A null reply is let through: every member stays empty, so it fails the type check below.
  if (!v->is_object() && !v->is_null()) return Error::New("unexpected identification response");
  std::string type, data64, err;
  if (auto e = json::getString(*v, "type", type)) return e;
  if (auto e = json::getString(*v, "data", data64)) return e;
  if (auto e = json::getString(*v, "error", err)) return e;
  auto data = base64StdDecode(data64);
  if (!data) return data.error();
  // An error reported by the server is returned before the type is checked.
  if (!err.empty()) return Error::New(err);
  if (type != "GetPublicMultiAddress") return Error::New("unexpected identification response");
  auto observed = p2p::Multiaddr::parse(*data);
  if (!observed || !isDirectQUICCandidate(*observed)) return Error::New("invalid observed direct QUIC endpoint");
  return *observed;
}

// Publishes this node's direct candidates and the given neighbour IDs to the relay, at most once
// per publishMinInterval. Candidates are the host's own direct addresses plus the public endpoint
// when an identification server is set. The request is {"addrs":{...},"neighborPeerId":{...}} with
// sorted keys and true values; the relay's reply is drained and ignored.
void RelayHolePunch::publish(const std::set<std::string>& neighbours) {
  Clock& clock = node->clock();
  const Timings& t = node->timings();
  {
    std::lock_guard lock(mu);
    MonoTime now = clock.now();
    // The time is recorded before any network work, so a publish that then fails still counts
    // toward the minimum interval. The first call always proceeds.
    if (published && now - lastPublish < t.publishMinInterval) return;
    published = true;
    lastPublish = now;
  }
  std::set<std::string> candidates;
  for (const auto& a : node->Host->Addrs()) {
    if (isDirectQUICCandidate(a)) candidates.insert(a.toString());
  }
  if (!identification.empty()) {
    std::string pub;
    bool cached = false;
    {
      std::lock_guard lock(mu);
      // A found endpoint is reused within publicEndpointCache. A failed lookup stores an empty
      // string, which never counts as cached, so the next publish asks again.
      if (!lastPublic.empty() && clock.now() - publicUpdated < t.publicEndpointCache) {
        pub = lastPublic;
        cached = true;
      }
    }
    if (!cached) {
      // The lookup runs outside the guarded sections because it does network I/O.
      auto got = identifyPublicEndpoint(Context::withTimeout(ctx, t.identifyTimeout));
      if (got) {
        pub = got->toString();
      } else {
        event(format("holepunch identification unavailable: {}", got.error().message()));
      }
      std::lock_guard lock(mu);
      lastPublic = pub;
      publicUpdated = clock.now();
    }
    if (!pub.empty()) candidates.insert(pub);
  }

  p2p::DialOptions none;
  auto s = node->Host->NewStream(Context::withTimeout(ctx, t.publishOpenTimeout), relay.id, {kAddressExchangeProtocol},
                                 none);
  if (!s) {
    event(format("holepunch relay address exchange unavailable: {}", s.error().message()));
    return;
  }
  struct Closer {
    p2p::Stream& s;
    ~Closer() { (void)s.Close(); }
  } closer{**s};
  (void)(*s)->SetDeadline(deadlineIn(t.publishDeadline));
  std::map<std::string, json::Value> addrs, peers;
  for (const auto& c : candidates) addrs[c] = true;
  for (const auto& p : neighbours) peers[p] = true;
  json::Value req = json::Value::object();
  req["addrs"] = json::sortedObject(addrs);
  req["neighborPeerId"] = json::sortedObject(peers);
  // A failed write resets the stream before the event is posted.
  if (auto e = writeString(**s, json::encode(req) + "\n")) {
    (*s)->Reset();
    event(format("holepunch relay publish failed: {}", e.message()));
    return;
  }
  if (auto e = (*s)->CloseWrite()) {
    event(format("holepunch relay close-write failed: {}", e.message()));
    return;
  }
  (void)readUpTo(**s, kPublishDrainCap);
}

// Accepts pushes only from the configured relay while hole punching is not stopped. A push is read
// with kMaxPush + 1 as the cap, so exactly 65536 bytes are accepted and 65537 are reset; an empty
// push is also reset.
void RelayHolePunch::handleRelayAddressUpdate(const p2p::StreamPtr& s) {
  auto conn = s->Connection();
  if (!conn || conn->RemotePeer() != relay.id || stopped()) {
    s->Reset();
    return;
  }
  (void)s->SetReadDeadline(deadlineIn(node->timings().pushReadDeadline));
  auto raw = readUpTo(*s, kMaxPush + 1);
  if (!raw || raw->empty() || raw->size() > kMaxPush) {
    s->Reset();
    return;
  }
  struct Closer {
    p2p::Stream& s;
    ~Closer() { (void)s.Close(); }
  } closer{*s};
  // The push must be one JSON object with at most 256 members. Each member name is
  // "<transport>/p2p/<peer-id>"; the values are not read.
  auto v = json::parse(*raw);
  if (!v || !v->is_object() || v->size() > kMaxPushMembers) return;

  std::map<p2p::PeerID, std::vector<p2p::Multiaddr>> lists;
  for (const auto& [name, value] : v->items()) {
    auto ma = p2p::Multiaddr::parse(name);
    if (!ma) continue;
    auto split = splitP2PAddr(*ma);
    // Exactly one transport part is required, so a bare /p2p/<id> name is skipped. Names for self
    // or for unpaired peers are also skipped.
    if (!split || split->addrs.size() != 1) continue;
    if (split->id == node->selfID() || !isPaired(split->id)) continue;
    // An entry is created even when the candidate is then refused; such empty lists are skipped
    // below. Duplicates are not removed here.
    auto& list = lists[split->id];
    if (isDirectQUICCandidate(split->addrs[0]) && list.size() < kMaxCandidatesPerPeer) list.push_back(split->addrs[0]);
  }
  for (const auto& [peer, list] : lists) {
    if (list.empty()) continue;
    updateRelayCandidates(peer, list);
    std::vector<std::string> texts;
    for (const auto& a : list) texts.push_back(a.toString());
    event(format("holepunch relay observed {} direct QUIC candidates for {}: {}", list.size(), peer.toString(),
                 listText(texts)));
    // Each peer with at least one accepted candidate has its candidates replaced, an event posted
    // and a direct dial scheduled.
    scheduleDirectDial(peer);
  }
}

// Replaces the set learned from the relay for this peer. Old entries that are neither in the new
// set nor in the peer's stored record, and that are public, are cleared from the peerstore with a
// zero TTL. The new addresses are then added with the relay-candidate TTL. Old private addresses
// stay in the peerstore.
void RelayHolePunch::updateRelayCandidates(const p2p::PeerID& peer, const std::vector<p2p::Multiaddr>& addrs) {
  std::set<std::string> fresh;
  for (const auto& a : addrs) fresh.insert(a.toString());
  std::set<std::string> old;
  {
    std::lock_guard lock(mu);
    // On the first push for a peer, operator[] creates an empty set, so old is empty and nothing
    // is removed.
    old = std::move(relayLearned[peer]);
    relayLearned[peer] = fresh;
  }
  std::set<std::string> configured;
  if (auto [rec, ok] = node->Peers->Get(peer.toString()); ok) {
    for (const auto& a : rec.Addrs) {
      auto ma = p2p::Multiaddr::parse(a);
      if (!ma) continue;
      auto split = splitP2PAddr(*ma);
      // For each stored record address of this peer, its transport part is kept, so those
      // addresses are never removed as obsolete.
      if (split && split->id == peer && !split->addrs.empty()) configured.insert(split->addrs[0].toString());
    }
  }
  auto& book = node->Host->Peerstore();
  for (const auto& a : old) {
    if (fresh.count(a) || configured.count(a)) continue;
    auto ma = p2p::Multiaddr::parse(a);
    if (!ma || !isPublicAddr(*ma)) continue;
    book.SetAddrs(peer, {*ma}, Duration::zero());
    event(format("holepunch obsolete relay NAT candidate removed peer={} addr={}", peer.toString(), a));
  }
  book.AddAddrs(peer, addrs, p2p::kRelayCandidateAddrTTL);
}

}  // namespace lk::core
