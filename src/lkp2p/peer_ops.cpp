// The facade's operations on single peers: pairing code, internal forwards,
// forgetting a peer and dropping its current path.
#include "base/context.h"
#include "lkp2p/node_facade.h"
#include "talvocore/core/peer_record.h"

namespace lk::lkp2p {
namespace {

using namespace std::chrono_literals;

// How long each operation waits for the run loop to publish a node; Disconnect and Reconnect give
// up after 3 s since they do nothing without one.
constexpr Duration kCodeWait = 10s;
constexpr Duration kConnectWait = 15s;
constexpr Duration kPairTimeout = 5s;
constexpr Duration kQuickWait = 3s;
// connectAt tries the first port and the next 19, then returns the last AddForward error.
constexpr int kPortTries = 20;
constexpr const char* kService = "larkspan";
constexpr const char* kFrontPrefix = "lk-";

// Short IDs come back whole; "abcdefghijk" gives "defghijk".
std::string tail8(const std::string& id) { return id.size() <= 8 ? id : id.substr(id.size() - 8); }

// The port of a listen address "host:port" or "[host]:port"; nullopt when the
// address does not split.
std::optional<int> listenPort(const std::string& listen) {
  // Splits at the last colon, so "[::1]:8080" yields 8080, while an unbracketed "::1:8080" yields
  // nullopt because its host part still holds a colon.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = listen.substr(0, colon);
  if (host.find(':') != std::string::npos && !(host.size() >= 2 && host.front() == '[' && host.back() == ']')) {
    return std::nullopt;
  }
  std::string port = listen.substr(colon + 1);
  int v = 0;
  // An empty, over-five-digit or non-numeric port gives 0 rather than nullopt.
  if (port.empty() || port.size() > 5) return 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Close errors are ignored; clearing the back-off lets the next dial go out at once.
void dropPeer(p2p::Host& host, const p2p::PeerID& id) {
  (void)host.Net().ClosePeer(id);
  host.Net().ClearBackoff(id);
}

}  // namespace

Result<std::string> NodeFacade::Code() {
  auto p = waitNode(kCodeWait);
  if (!p) return p.error();
  return p->node->Code();
}

std::string NodeFacade::PeerOf(const std::string& code) {
  auto rec = core::ParsePairingCode(code);
  // An unparsable code gives the empty string.
  return rec ? rec->PeerID : "";
}

Result<int> NodeFacade::ConnectInternal(const std::string& code) {
  return connectAt(
      code, "127.0.0.1", kInternalPrefix, [](const std::string& id) { return PortFor(id) - 20000; }, kFrontPrefix);
}

Result<int> NodeFacade::connectAt(const std::string& code, const std::string& host, const std::string& prefix,
                                  const std::function<int(const std::string&)>& portOf,
                                  const std::string& removePrefix) {
  auto p = waitNode(kConnectWait);
  if (!p) return p.error();
  auto rec = core::ParsePairingCode(code);
  if (!rec) return rec.error();
  const std::string& peer = rec->PeerID;
  // Pairs only a peer with no record yet, bounded by 5 s on its own background context, so the
  // facade's life does not cut it short.
  if (!p->node->Peers->Get(peer).second) {
    auto paired = p->node->Pair(Context::withTimeout(Context::background(), kPairTimeout), code);
    if (!paired) return paired.error();
  }
  const std::string id = prefix + tail8(peer);
  // Dropping the other prefix's forward first leaves a single forward to the peer; its error is
  // ignored since it may not exist.
  if (!removePrefix.empty()) (void)p->manager->RemoveForward(removePrefix + tail8(peer));
  // An existing forward with this ID is reused and its listen port returned, so repeated calls add
  // no forwards.
  for (const auto& f : p->manager->Forwards()) {
    if (f.ID != id) continue;
    if (auto port = listenPort(f.Listen)) return *port;
  }
  // An IPv6 host gets brackets, so "::1" becomes "[::1]:port".
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const int first = portOf(peer);
  Error last;
  // A taken port makes AddForward fail and the next one is tried; with a first port of 41000 the
  // tries run 41000 to 41019.
  for (int i = 0; i < kPortTries; i++) {
    last = p->manager->AddForward(id, "tcp", shownHost + ":" + std::to_string(first + i), peer, kService);
    if (last.ok()) return first + i;
  }
  return last;
}

void NodeFacade::Disconnect(const std::string& peerID) {
  auto p = waitNode(kQuickWait);
  // IDs shorter than 8 characters are ignored; errors from removing forwards and from unpairing
  // are dropped.
  if (!p || peerID.size() < 8) return;
  (void)p->manager->RemoveForward(kFrontPrefix + tail8(peerID));
  (void)p->manager->RemoveForward(kInternalPrefix + tail8(peerID));
  (void)p->node->Unpair(peerID);
}

void NodeFacade::Reconnect(const std::string& peerID) {
  auto p = waitNode(kQuickWait);
  if (!p) return;
  auto id = p2p::PeerID::decode(peerID);
  if (!id) return;
  auto [rec, found] = p->node->Peers->Get(peerID);
  // Without a stored record, only the peer's own connections are dropped.
  resetPath(p->node, found ? rec.Addrs : std::vector<std::string>{}, *id);
}

Result<bool> NodeFacade::IsPaired(const std::string& peerID) {
  auto p = waitNode(kConnectWait);
  if (!p) return p.error();
  return p->node->Peers->Get(peerID).second;
}

void resetPath(const core::NodePtr& node, const std::vector<std::string>& addrs, const p2p::PeerID& peer) {
  static const std::string kCircuit = "/p2p-circuit";
  static const std::string kP2P = "/p2p/";
  for (const auto& a : addrs) {
    // For "/ip4/A/udp/P/quic-v1/p2p/R/p2p-circuit/p2p/X" the text before the circuit ends in
    // "/p2p/R", so R is the relay dropped; addresses with no circuit or no decodable relay ID are
    // skipped.
    auto c = a.find(kCircuit);
    if (c == std::string::npos) continue;
    std::string before = a.substr(0, c);
    auto p = before.rfind(kP2P);
    if (p == std::string::npos) continue;
    auto relay = p2p::PeerID::decode(before.substr(p + kP2P.size()));
    if (!relay) continue;
    dropPeer(*node->Host, *relay);
  }
  // The peer goes last, after its relays.
  dropPeer(*node->Host, peer);
}

}  // namespace lk::lkp2p
