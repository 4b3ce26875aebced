// The direct-connection upgrade: its start and stop, the service loop, the
// per-peer observation and the scheduling and running of direct dials.
#include "talvocore/core/holepunch.h"

#include <algorithm>

#include "base/text.h"
#include "talvocore/core/loop_timer.h"
#include "talvocore/core/node.h"

namespace lk::core {

namespace {

// Joins items with single spaces inside brackets: {"a","b"} gives "[a b]", and none gives "[]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

// Checks the addresses first: an identification address, when given, must parse, name a remote
// peer other than this node, and contain "/quic-v1". It then claims the node's single hole-punch
// slot under hpMu_, installs handlers for both address-exchange versions, protects the relay
// connection and watches connection changes. On a spawn failure stop undoes all of these.
Result<StopFn> Node::StartRelayHolePunch(const ContextPtr& ctx, const std::string& relayAddr,
                                         const std::string& identificationAddr) {
  auto relay = parseRelayAddr(self_, relayAddr);
  if (!relay) return relay.error();
  if (!identificationAddr.empty()) {
    auto ma = p2p::Multiaddr::parse(identificationAddr);
    if (!ma) return wrapf("invalid identification multiaddr", ma.error());
    auto server = splitP2PAddr(*ma);
    if (!server || server->id == self_) return Error::New("identification address requires a remote /p2p/<peer-id>");
    if (identificationAddr.find("/quic-v1") == std::string::npos)
      return Error::New("identification address must be QUIC v1");
  }
  auto hp = std::make_shared<RelayHolePunch>();
  {
    std::lock_guard lock(hpMu_);
    if (hp_) return Error::New("relay hole punching already started");
    hp->node = this;
    hp->nodeRef = weak_from_this();
    hp->ctx = boundTo(ctx);
    hp->relay = *relay;
    hp->identification = identificationAddr;
    hp_ = hp;
  }
  std::weak_ptr<RelayHolePunch> weak = hp;
  // A stream that arrives after the record is gone is reset rather than left open.
  auto handler = [weak](p2p::StreamPtr s) {
    if (auto r = weak.lock()) {
      r->handleRelayAddressUpdate(s);
    } else {
      s->Reset();
    }
  };
  Host->SetStreamHandler(kAddressExchangeProtocol, handler);
  Host->SetStreamHandler(kAddressExchangeProtocolV100, handler);
  // The returned undo is kept so that stop can lift the protection.
  hp->unprotect = protectRelayPeers(Host, {relay->id}, kRelayHolePunchTag);
  auto onChange = [weak](const p2p::ConnPtr& c) {
    auto r = weak.lock();
    if (!r || !c) return;
    if (c->RemotePeer() == r->relay.id || r->isPaired(c->RemotePeer())) r->signal();
  };
  hp->notifier = Host->Net().Notify({onChange, onChange});
  Error started = tasks_.spawn([hp] {
    hp->publishAndPunch();
    LoopTimer timer(hp->node->clock(), hp->node->timings().holepunchTick);
    while (timer.next(hp->ctx, hp->wake.get()) != LoopTimer::Event::Done) hp->publishAndPunch();
    hp->stop(hp->node);
  });
  if (started) {
    hp->stop(this);
    return wrapf("relay hole punching", started);
  }
  return StopFn([hp] {
    auto n = hp->nodeRef.lock();
    hp->stop(n.get());
  });
}

// Handlers, notifier and protection are removed only while the node exists; with a null node only
// the context is cancelled.
void RelayHolePunch::stop(Node* n) {
  std::call_once(stopOnce, [&] {
    ctx->cancel();
    if (!n) return;
    n->Host->Net().StopNotify(notifier);
    n->Host->RemoveStreamHandler(kAddressExchangeProtocol);
    n->Host->RemoveStreamHandler(kAddressExchangeProtocolV100);
    if (unprotect) unprotect();
    std::lock_guard lock(n->hpMu_);
    if (n->hp_.get() == this) n->hp_.reset();
  });
}

// Walks every stored peer and records whether it is direct or relayed. It collects the peers
// reached only through the relay and, when there are any, publishes them and schedules a dial for
// each. A peer with both kinds of connection counts as direct, so it is neither published nor
// dialled.
void RelayHolePunch::publishAndPunch() {
  if (stopped()) return;
  std::set<std::string> neighbours;
  std::vector<p2p::PeerID> ids;
  for (const auto& rec : node->Peers->List()) {
    auto id = p2p::PeerID::decode(rec.PeerID);
    if (!id) continue;
    auto conns = node->Host->Net().ConnsToPeer(*id);
    bool direct = directQUICConnected(conns);
    bool relayed = false;
    for (const auto& c : conns) {
      if (!c->IsClosed() && c->RemoteMultiaddr().has(p2p::proto::P2PCircuit)) relayed = true;
    }
    observePeerState(*id, direct, relayed);
    // The set keeps a duplicate store record from being published or dialled twice.
    if (relayed && !direct && neighbours.insert(rec.PeerID).second) ids.push_back(*id);
  }
  if (neighbours.empty()) return;
  publish(neighbours);
  for (const auto& id : ids) scheduleDirectDial(id);
}

void RelayHolePunch::observePeerState(const p2p::PeerID& peer, bool direct, bool relayed) {
  bool was;
  {
    std::lock_guard lock(mu);
    // operator[] inserts false for an unseen peer; the else branch removes it again, so the map
    // holds only peers last seen direct.
    was = wasDirect[peer];
    if (direct) {
      wasDirect[peer] = true;
      peerRelaySince.erase(peer);
    } else {
      wasDirect.erase(peer);
      if (relayed) {
        // try_emplace keeps the first moment of the relayed-only stretch, so later waits and
        // upgrade times measure the whole stretch.
        peerRelaySince.try_emplace(peer, node->clock().now());
      } else {
        peerRelaySince.erase(peer);
      }
    }
  }
  // Logs only on the change from direct to not direct; wasDirect is cleared in the same step, so
  // each loss is logged once.
  if (was && !direct) {
    if (relayed) {
      event(format("holepunch DIRECT QUIC lost peer={}; relay fallback active, recovery scheduled", peer.toString()));
    } else {
      event(format("holepunch DIRECT QUIC lost peer={}; waiting for relay reconnect", peer.toString()));
    }
  }
}

// Skips stopped service, unpaired peers and peers already direct. The key joins the sorted
// candidate texts with '|', so the same set in another order counts as unchanged.
void RelayHolePunch::scheduleDirectDial(const p2p::PeerID& peer) {
  if (stopped() || !isPaired(peer) || directQUICConnected(node->Host->Net().ConnsToPeer(peer))) return;
  auto candidates = candidatesOf(peer);
  if (candidates.empty()) return;
  bool anyPublic = false;
  std::vector<std::string> texts;
  for (const auto& c : candidates) {
    anyPublic = anyPublic || isPublicAddr(c);
    texts.push_back(c.toString());
  }
  std::sort(texts.begin(), texts.end());
  std::string key;
  for (std::size_t i = 0; i < texts.size(); ++i) key += (i ? "|" : "") + texts[i];

  const Timings& t = node->timings();
  {
    std::lock_guard lock(mu);
    MonoTime now = node->clock().now();
    // When every candidate is private, dialling waits privateOnlyRelayGrace after the peer first
    // went relayed-only; any public candidate lets it dial at once.
    if (!anyPublic) {
      auto since = peerRelaySince.find(peer);
      if (since != peerRelaySince.end() && now - since->second < t.privateOnlyRelayGrace) return;
    }
    if (inFlight[peer]) return;
    auto last = lastAttempt.find(peer);
    // The same candidates are retried only after sameCandidatesRetry, while a changed set dials at
    // once. An unseen peer's entry starts empty, which no key matches because candidates is
    // non-empty. inFlight allows one dial per peer at a time.
    if (lastCandidates[peer] == key && last != lastAttempt.end() && now - last->second < t.sameCandidatesRetry) return;
    inFlight[peer] = true;
    lastAttempt[peer] = now;
    lastCandidates[peer] = key;
  }
  // The task holds the record strongly, so the record lives until the dial ends. The signal after
  // clearing inFlight wakes the loop for another pass.
  auto self = shared_from_this();
  Error started = node->tasks().spawn([self, peer] {
    self->tryDirectDial(peer);
    {
      std::lock_guard lock(self->mu);
      self->inFlight.erase(peer);
    }
    self->signal();
  });
  if (started) {
    // No dial this time; a later pass tries again, once the retry time passed.
    {
      std::lock_guard lock(mu);
      inFlight.erase(peer);
    }
    event(format("holepunch direct QUIC attempt peer={} not started: {}", peer.toString(), started.message()));
  }
}

// Checks again, since the peer's state can change between scheduling and running.
void RelayHolePunch::tryDirectDial(const p2p::PeerID& peer) {
  auto& host = *node->Host;
  if (stopped() || directQUICConnected(host.Net().ConnsToPeer(peer)) || !isPaired(peer)) return;
  auto candidates = candidatesOf(peer);
  if (candidates.empty()) return;
  // Public candidates are listed first, keeping their relative order. This order shapes only the
  // logged list, since Connect is given an empty address list.
  std::stable_partition(candidates.begin(), candidates.end(), [](const p2p::Multiaddr& a) { return isPublicAddr(a); });
  std::vector<std::string> texts;
  for (const auto& c : candidates) texts.push_back(c.toString());
  event(format("holepunch direct QUIC attempt peer={} candidates={}", peer.toString(), listText(texts)));

  p2p::DialOptions opts;
  opts.forceDirect = true;
  opts.simultaneousConnect = true;
  opts.simultaneousConnectReason = "relay-holepunch";
  opts.allowLimited = true;
  opts.allowLimitedReason = "relay-holepunch";
  auto dialCtx = Context::withTimeout(ctx, node->timings().directDialTimeout);
  host.Net().ClearBackoff(peer);
  Error err = host.Connect(dialCtx, {peer, {}}, opts);
  p2p::ConnPtr conn;
  // Success needs both no error and a connection from newestRelayConnection; anything else is
  // logged as a failure with a generic message.
  if (!err) conn = newestRelayConnection(host.Net().ConnsToPeer(peer));
  dialCtx->cancel();
  if (!err && conn) {
    std::optional<MonoTime> since;
    {
      std::lock_guard lock(mu);
      lastFailure.erase(peer);
      if (auto it = peerRelaySince.find(peer); it != peerRelaySince.end()) {
        since = it->second;
        peerRelaySince.erase(it);
      }
      wasDirect[peer] = true;
    }
    std::string endpoint = conn->RemoteMultiaddr().toString();
    if (since) {
      // The upgrade time runs from the first relayed-only sighting, rounded to milliseconds; a
      // peer without such a record gets the shorter event.
      auto elapsed = std::chrono::round<std::chrono::milliseconds>(node->clock().now() - *since);
      event(format("holepunch DIRECT QUIC established peer={} endpoint={} upgrade_elapsed={}", peer.toString(),
                   endpoint, formatDuration(elapsed)));
    } else {
      event(format("holepunch DIRECT QUIC established peer={} endpoint={}", peer.toString(), endpoint));
    }
    return;
  }
  std::string text = err ? err.message() : "direct QUIC dial did not establish a direct connection";
  bool changed;
  {
    std::lock_guard lock(mu);
    // Only a failure text that differs from the peer's last one is logged, so identical repeats
    // stay quiet; a success erases the entry, so the next failure is logged again.
    auto& last = lastFailure[peer];
    changed = last != text;
    last = text;
  }
  if (changed)
    event(format("holepunch direct QUIC failed peer={}: {} (relay connection remains available)", peer.toString(), text));
}

}  // namespace lk::core
