/*
 * Implements Node. NewNode loads the identity and the peer store, builds the host, protects the
 * stored peers, installs the handlers and a hole-punch gate, then spawns the reconnect and
 * address-refresh loops. Pairing stores a record, copies its transport addresses into the host's
 * address book and dials; unpairing undoes those steps. The reconnect loop redials paired peers
 * that are not connected. Peers that have never answered back off exponentially, tracked in
 * silent_ and in the shared answered_ set.
 */
#include "talvocore/core/node.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "talvocore/core/connection_reporter.h"
#include "talvocore/core/holepunch.h"
#include "talvocore/core/identity.h"
#include "talvocore/core/loop_timer.h"

namespace lk::core {

namespace {

// The transport part of "<transport>/p2p/<id>" when the text parses.
std::optional<p2p::Multiaddr> transportPart(const std::string& text) {
  auto ma = p2p::Multiaddr::parse(text);
  if (!ma) return std::nullopt;
  auto last = ma->last();
  // Text without a trailing /p2p component yields nothing, so such addresses are skipped rather
  // than stored without a peer.
  if (!last || last->code != p2p::proto::P2P) return std::nullopt;
  return ma->withoutLast();
}

}  // namespace

// clock_ dereferences opts.clock, so it must not be null; answered_ falls back to a fresh set.
Node::Node(ContextPtr ctx, std::string stateDir, std::vector<std::string> extras, p2p::HostPtr host,
           std::shared_ptr<PeerStore> peers, NodeOptions opts)
    : Host(std::move(host)),
      Peers(std::move(peers)),
      ctx_(std::move(ctx)),
      stateDir_(std::move(stateDir)),
      self_(Host->ID()),
      timings_(opts.timings),
      clock_(*opts.clock),
      extras_(std::move(extras)),
      answered_(opts.answered ? opts.answered : std::make_shared<AnsweredPeers>()) {}

Node::~Node() {
  // Cancelling first lets the loops see ctx_ end, so tasks_.wait() can return.
  ctx_->cancel();
  tasks_.wait();
}

Result<NodePtr> NewNode(const ContextPtr& ctx, const std::string& stateDir, std::vector<std::string> extras,
                        const NewHostFn& newHost, NodeOptions opts) {
  auto key = LoadOrCreateIdentity(stateDir);
  if (!key) return key.error();
  auto store = OpenPeerStore(stateDir);
  if (!store) return store.error();
  auto host = newHost(ctx, *key);
  if (!host) return host.error();
  // The node runs on its own cancellable child of ctx, so the destructor's cancel does not end the
  // caller's context.
  NodePtr n(new Node(Context::withCancel(ctx), stateDir, std::move(extras), std::move(*host), std::move(*store), opts));
  for (const auto& rec : n->Peers->List()) {
    if (auto id = p2p::PeerID::decode(rec.PeerID)) n->protectConfiguredPeer(*id, true);
  }
  n->registerHandlers(n);
  // The host's hole punching serves paired peers only.
  std::weak_ptr<PeerStore> peers = n->Peers;
  // The gate holds the store weakly; once the store is gone it refuses every peer.
  n->Host->SetHolePunchGate([peers](const p2p::PeerID& p) {
    auto store = peers.lock();
    return store && store->Get(p.toString()).second;
  });
  // Tasks capture the raw pointer, so they never keep the node alive; the destructor joins them
  // before the node is freed.
  Node* raw = n.get();
  Error started = n->tasks_.spawn([raw] { raw->reconnect(raw->ctx_); });
  if (!started) started = n->tasks_.spawn([raw] { raw->refreshAddressLoop(raw->ctx_); });
  if (started) {
    // The node's end (its context, then its tasks) follows as n goes.
    n->Close();
    return wrapf("start node", started);
  }
  return n;
}

Error Node::Close() { return Host->Close(); }

ContextPtr Node::boundTo(const ContextPtr& parent) const {
  auto child = Context::withCancel(parent ? parent : Context::background());
  std::weak_ptr<Context> weak = child;
  // The node's end cancels the child through a weak pointer; when registration returns a nonzero
  // id, the child's own end removes that callback from ctx_.
  auto id = ctx_->onDone([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  if (id != 0) {
    std::weak_ptr<Context> nodeCtx = ctx_;
    child->onDone([nodeCtx, id] {
      if (auto c = nodeCtx.lock()) c->removeCallback(id);
    });
  }
  return child;
}

// ---- pairing record ----

Result<PeerRecord> Node::PairingInfo() const {
  std::string own = self_.toString();
  std::vector<std::string> all;
  for (const auto& a : Host->Addrs()) all.push_back(a.toString() + "/p2p/" + own);
  {
    std::shared_lock lock(extrasMu_);
    all.insert(all.end(), extras_.begin(), extras_.end());
  }
  {
    std::shared_lock lock(relayMu_);
    all.insert(all.end(), relayAddresses_.begin(), relayAddresses_.end());
  }
  // Unspecified IPv4 listen addresses and WebRTC are dropped, and only QUIC or relay-circuit
  // addresses are kept.
  std::vector<std::string> kept;
  for (auto& a : all) {
    if (hasPrefix(a, "/ip4/0.0.0.0/")) continue;
    if (a.find("/webrtc") != std::string::npos) continue;
    if (a.find("/quic-v1") == std::string::npos && a.find("/p2p-circuit") == std::string::npos) continue;
    kept.push_back(std::move(a));
  }
  if (kept.empty()) return Error::New("no dialable address; use --advertise");
  // A record holds at most 32 addresses: keep relay circuits first, drop
  // duplicates, then cut the host's addresses to fit.
  std::stable_partition(kept.begin(), kept.end(),
                        [](const std::string& a) { return a.find("/p2p-circuit") != std::string::npos; });
  std::vector<std::string> fitted;
  std::set<std::string> seen;
  for (auto& a : kept) {
    // seen skips duplicates before they count, so kMaxRecordAddrs unique entries are kept,
    // circuits first.
    if (fitted.size() == kMaxRecordAddrs) break;
    if (seen.insert(a).second) fitted.push_back(std::move(a));
  }
  return ValidatePeerRecord(PeerRecord{1, own, std::move(fitted)});
}

Result<std::string> Node::Code() const {
  auto rec = PairingInfo();
  if (!rec) return rec.error();
  return PairingCode(*rec);
}

std::vector<std::string> Node::relayAddresses() const {
  std::shared_lock lock(relayMu_);
  return relayAddresses_;
}

// ---- pairing ----

Result<std::string> Node::Pair(const ContextPtr& ctx, const std::string& code) {
  auto rec = ParsePairingCode(code);
  if (!rec) return rec.error();
  auto id = p2p::PeerID::decode(rec->PeerID);
  // Self is refused both by the raw string and, when it decodes, by the parsed ID.
  if (rec->PeerID == self_.toString() || (id && *id == self_)) return Error::New("cannot pair with self");
  if (auto e = Peers->Add(*rec)) return e;
  {
    std::lock_guard lock(silentMu_);
    silent_.erase(rec->PeerID);
  }
  trackAddresses(*rec);
  if (id) protectConfiguredPeer(*id, true);
  onPaired(rec->PeerID);
  signalConnectionReporter();
  (void)Dial(Context::withTimeout(ctx, timings_.pairDialTimeout), rec->PeerID);
  return rec->PeerID;
}

Error Node::Unpair(const std::string& peerID) {
  if (auto e = Peers->Delete(peerID)) return e;
  {
    std::lock_guard lock(silentMu_);
    silent_.erase(peerID);
  }
  answered_->remove(peerID);
  p2p::PeerID id;
  // An ID that does not decode leaves id empty, and protectConfiguredPeer then returns at once.
  if (auto parsed = p2p::PeerID::decode(peerID)) id = *parsed;
  onUnpaired(id);
  signalConnectionReporter();
  protectConfiguredPeer(id, false);
  // An ID that does not parse names no connection or address-book entry.
  if (!id.empty()) {
    (void)Host->Net().ClosePeer(id);
    Host->Peerstore().ClearAddrs(id);
  }
  return {};
}

void Node::trackAddresses(const PeerRecord& rec) {
  auto id = p2p::PeerID::decode(rec.PeerID);
  if (!id) return;
  for (const auto& a : rec.Addrs) {
    // Permanent TTL keeps the stored addresses of paired peers from expiring in the address book.
    if (auto t = transportPart(a)) Host->Peerstore().AddAddrs(*id, {*t}, p2p::kPermanentAddrTTL);
  }
}

void Node::protectConfiguredPeer(const p2p::PeerID& id, bool on) {
  if (id.empty()) return;
  if (on) {
    Host->ConnMgr().Protect(id, kConfiguredNeighborTag);
  } else {
    Host->ConnMgr().Unprotect(id, kConfiguredNeighborTag);
  }
}

void Node::clearPeerBackoff(const p2p::PeerID& id) {
  if (!id.empty()) Host->Net().ClearBackoff(id);
}

void Node::onPaired(const std::string& peerID) {
  auto id = p2p::PeerID::decode(peerID);
  if (!id) return;
  Host->HolePunchGateChanged(*id);
  std::shared_ptr<RelayHolePunch> hp;
  {
    std::lock_guard lock(hpMu_);
    // The shared pointer is copied under hpMu_, so the signal runs on a live object outside the
    // lock.
    hp = hp_;
  }
  if (hp) hp->signal();
}

void Node::onUnpaired(const p2p::PeerID&) {
  // The node keeps no discovery state of its own: nothing to forget here.
}

// ---- dialing ----

Error Node::Dial(const ContextPtr& ctx, const std::string& peerID) {
  auto [rec, ok] = Peers->Get(peerID);
  if (!ok) return Error::New(format("peer {} is not paired", peerID));
  auto id = p2p::PeerID::decode(peerID);
  if (!id) return id.error();
  trackAddresses(rec);
  // An already connected peer counts as answered and is not dialed again.
  if (Host->Net().ConnectednessTo(*id) == p2p::Connectedness::Connected) {
    markAnswered(peerID);
    return {};
  }
  p2p::AddrInfo ai{*id, {}};
  for (const auto& a : rec.Addrs) {
    if (auto t = transportPart(a)) ai.addrs.push_back(*t);
  }
  clearPeerBackoff(*id);
  Error e = Host->Connect(ctx, ai);
  if (!e) markAnswered(peerID);
  return e;
}

Result<p2p::StreamPtr> Node::OpenPeerStream(const ContextPtr& ctx, const std::string& peerID,
                                            const p2p::ProtocolID& proto) {
  auto id = p2p::PeerID::decode(peerID);
  if (!id) return id.error();
  p2p::DialOptions opts;
  opts.allowLimited = true;
  opts.allowLimitedReason = proto;
  auto first = Host->NewStream(ctx, *id, {proto}, opts);
  if (first) return first;
  clearPeerBackoff(*id);
  auto conns = Host->Net().ConnsToPeer(*id);
  // With no connection, or with any open direct one, the first error is returned unchanged.
  if (conns.empty()) return first.error();
  for (const auto& c : conns) {
    if (!c->IsClosed() && !isCircuitConn(c)) return first.error();
  }
  // Only relayed (or closed) connections: the likely cause is a stale circuit.
  for (const auto& c : conns) {
    if (!c->IsClosed()) (void)c->Close();
  }
  clearPeerBackoff(*id);
  // Dial returns a truthy Error on failure; the caller then gets the original stream error, not
  // the dial's.
  if (Dial(ctx, peerID)) return first.error();
  return Host->NewStream(ctx, *id, {proto}, opts);
}

std::vector<PeerStatus> Node::Status() const {
  std::vector<PeerStatus> out;
  for (const auto& rec : Peers->List()) {
    auto id = p2p::PeerID::decode(rec.PeerID);
    if (!id) continue;
    PeerStatus st{rec.PeerID, false, "", ""};
    for (const auto& c : Host->Net().ConnsToPeer(*id)) {
      if (c->IsClosed()) continue;
      st.Connected = true;
      st.Remote = c->RemoteMultiaddr().toString();
      // Open connections are scanned in order: a direct one ends the scan, while a relayed one is
      // replaced by any later open connection.
      if (isCircuitConn(c)) {
        st.Transport = "relay";
      } else {
        st.Transport = "direct QUIC";
        break;
      }
    }
    if (!st.Connected) st.Transport = "offline";
    out.push_back(std::move(st));
  }
  std::sort(out.begin(), out.end(), [](const PeerStatus& a, const PeerStatus& b) { return a.ID < b.ID; });
  return out;
}

// ---- reconnection ----

void Node::reconnect(const ContextPtr& ctx) {
  LoopTimer timer(clock_, timings_.reconnectInterval);
  // One pass runs at once, then one per Tick; without a wake signal, the only other event next
  // returns is Done, which ends the loop.
  reconnectPass(ctx);
  while (timer.next(ctx, nullptr) == LoopTimer::Event::Tick) reconnectPass(ctx);
}

void Node::reconnectPass(const ContextPtr& ctx) {
  auto paired = Peers->List();
  {
    std::vector<std::string> ids;
    for (const auto& rec : paired) ids.push_back(rec.PeerID);
    // Answered entries of peers that are no longer paired are dropped before the pass.
    answered_->keepOnly(ids);
  }
  for (const auto& rec : paired) {
    if (ctx->done()) return;
    auto id = p2p::PeerID::decode(rec.PeerID);
    if (!id) continue;
    bool anyOpen = false;
    for (const auto& c : Host->Net().ConnsToPeer(*id)) anyOpen = anyOpen || !c->IsClosed();
    // Any open connection, relayed too, marks the peer answered even when it is not fully
    // Connected.
    if (anyOpen) markAnswered(rec.PeerID);
    if (Host->Net().ConnectednessTo(*id) == p2p::Connectedness::Connected) continue;
    MonoTime now = clock_.now();
    if (!reconnectDue(rec.PeerID, now)) continue;
    if (Dial(Context::withTimeout(ctx, timings_.reconnectDialTimeout), rec.PeerID)) reconnectFailed(rec.PeerID, now);
  }
}

void Node::markAnswered(const std::string& peerID) {
  {
    std::lock_guard lock(silentMu_);
    silent_.erase(peerID);
  }
  answered_->add(peerID);
}

bool Node::reconnectDue(const std::string& peerID, MonoTime now) {
  std::lock_guard lock(silentMu_);
  auto it = silent_.find(peerID);
  return it == silent_.end() || now >= it->second.next;
}

void Node::reconnectFailed(const std::string& peerID, MonoTime now) {
  if (answered_->contains(peerID)) return;  // a peer that answered once keeps the 5 s pace
  std::lock_guard lock(silentMu_);
  SilentPeer& p = silent_[peerID];
  Duration pause = timings_.reconnectInterval;
  // The pause doubles per earlier failure up to the cap: with a 5 s interval and a 60 s cap,
  // failures 0 to 4 give 5, 10, 20, 40 and then min(80, 60) = 60 s. The guard also keeps the pause
  // from growing without bound.
  for (int i = 0; i < p.failures && pause < timings_.reconnectSilentMaxPause; ++i) pause *= 2;
  p.failures++;
  p.next = now + std::min(pause, timings_.reconnectSilentMaxPause);
}

// ---- connection reporter wake ----

void Node::signalConnectionReporter() {
  std::shared_ptr<ConnectionReporter> cr;
  {
    std::lock_guard lock(crMu_);
    cr = cr_;
  }
  // Copying cr_ keeps the reporter alive for the send even if cr_ is replaced meanwhile.
  if (cr) cr->wake->send();
}

}  // namespace lk::core
