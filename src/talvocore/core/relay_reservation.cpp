// The relay reservation: connect to the relay, reserve a slot, renew it in a
// maintenance task, and keep the node's relay health and circuit address.
#include <set>

#include "base/text.h"
#include "talvocore/core/loop_timer.h"
#include "talvocore/core/node.h"

namespace lk::core {

// ---- shared helpers ----

Result<RelayPeer> splitP2PAddr(const p2p::Multiaddr& ma) {
  // The final component must be /p2p/, and the ID is built from its bytes. The rest is the
  // transport part, so "/p2p/<id>" alone gives the ID with an empty address list.
  auto last = ma.last();
  if (!last || last->code != p2p::proto::P2P) return Error::New("multiaddr does not end in /p2p/<peer-id>");
  auto id = p2p::PeerID::fromBytes(last->value);
  if (!id) return id.error();
  RelayPeer out{*id, {}};
  auto transport = ma.withoutLast();
  if (!transport.empty()) out.addrs.push_back(transport);
  return out;
}

// The QUIC v1 check is a substring test on the original text and runs last, after the self check.
Result<RelayPeer> parseRelayAddr(const p2p::PeerID& self, const std::string& text) {
  auto ma = p2p::Multiaddr::parse(text);
  if (!ma) return wrapf("invalid relay multiaddr", ma.error());
  auto relay = splitP2PAddr(*ma);
  if (!relay) return wrapf("relay multiaddr needs /p2p/<relay-id>", relay.error());
  if (relay->id == self) return Error::New("relay cannot be self");
  if (text.find("/quic-v1") == std::string::npos) return Error::New("relay address must use QUIC v1");
  return relay;
}

// Reports false for a null pointer.
bool isCircuitConn(const p2p::ConnPtr& c) {
  if (!c) return false;
  return c->Limited() || c->RemoteMultiaddr().has(p2p::proto::P2PCircuit);
}

bool directQUICConnected(const std::vector<p2p::ConnPtr>& conns) {
  for (const auto& c : conns) {
    if (c && !c->IsClosed() && !isCircuitConn(c)) return true;
  }
  return false;
}

// Despite the name, this picks the newest open, non-relayed connection to whichever peer's list is
// given. The strict ">" keeps the earlier connection on a tie.
p2p::ConnPtr newestRelayConnection(const std::vector<p2p::ConnPtr>& conns) {
  p2p::ConnPtr best;
  for (const auto& c : conns) {
    if (!c || c->IsClosed() || isCircuitConn(c)) continue;
    if (!best || c->Opened() > best->Opened()) best = c;
  }
  return best;
}

std::function<void()> protectRelayPeers(const p2p::HostPtr& host, const std::vector<p2p::PeerID>& ids,
                                        const std::string& tag) {
  // A null host or empty tag protects nothing and returns a function that does nothing.
  if (!host || tag.empty()) return [] {};
  std::vector<p2p::PeerID> done;
  for (const auto& id : ids) {
    if (id.empty() || std::find(done.begin(), done.end(), id) != done.end()) continue;
    host->ConnMgr().Protect(id, tag);
    done.push_back(id);
  }
  // The undo function holds only a weak pointer, so it does not keep the host alive; once the host
  // is gone it does nothing.
  std::weak_ptr<p2p::Host> weak = host;
  return [weak, done, tag] {
    if (auto h = weak.lock()) {
      for (const auto& id : done) h->ConnMgr().Unprotect(id, tag);
    }
  };
}

// Renews at 4/5 of g capped at 300s, and at least 60s before expiry when g exceeds 120s. Examples:
// g=600s gives 300s, g=150s gives min(120s, 90s)=90s, g=100s gives 80s. A result of zero or less
// falls back to g, so g=0 gives 0.
Duration renewalDelay(Duration g) {
  using namespace std::chrono_literals;
  Duration h = std::min<Duration>(4 * (g / 5), Duration(300s));
  Duration a = g > Duration(120s) ? std::min(h, g - Duration(60s)) : h;
  if (a <= Duration::zero()) a = g;
  return a;
}

// ---- reservation ----

Error Node::ensureRelayReservationWithReserve(const ContextPtr& ctx, const RelayPeer& relay,
                                              RelayReservationState& st, const std::string& relayAddr,
                                              const ReserveFn& reserve) {
  // Uses the newest direct connection to the relay, connecting first if there is none. It skips
  // the reserve call while the same open connection's reservation is before both expiry and
  // renewAt. After a reserve, it checks the expiry and that the connection did not change, then
  // computes the renew time and publishes the circuit address. Every failure resets st, so the
  // next call reserves again.
  auto conn = newestRelayConnection(Host->Net().ConnsToPeer(relay.id));
  if (!conn) {
    if (!relay.addrs.empty()) Host->Peerstore().AddAddrs(relay.id, relay.addrs, p2p::kPermanentAddrTTL);
    clearPeerBackoff(relay.id);
    if (auto e = Host->Connect(Context::withTimeout(ctx, timings_.relayConnectTimeout), {relay.id, relay.addrs})) {
      st.reset();
      return wrapf("connect relay", e);
    }
    conn = newestRelayConnection(Host->Net().ConnsToPeer(relay.id));
    if (!conn) {
      st.reset();
      return Error::New("relay connected without an active connection");
    }
  }
  WallTime now = clock_.wallNow();
  // This is the fast path on ticks between renewals: no network call and no change to st.
  if (st.conn == conn && !conn->IsClosed() && now < st.expires && now < st.renewAt) return {};

  auto rsvp = reserve(ctx, Host, {relay.id, relay.addrs});
  if (!rsvp) {
    st.reset();
    return wrapf("reserve relay", rsvp.error());
  }
  now = clock_.wallNow();
  // now is read again after reserve, which may have taken time, so an expiry already past is
  // refused.
  if (rsvp->expiry <= now) {
    st.reset();
    return Error::New("relay reservation expired");
  }
  auto after = newestRelayConnection(Host->Net().ConnsToPeer(relay.id));
  // The reservation must still sit on the connection chosen before reserve; any change is treated
  // as a failure for the next tick to retry.
  if (after != conn || after->IsClosed()) {
    st.reset();
    return Error::New("relay transport changed during reservation");
  }
  // Example: a reservation expiring in one hour gives renewAt = now + 300s.
  WallTime renewAt = now + std::chrono::duration_cast<WallTime::duration>(renewalDelay(rsvp->expiry - now));
  std::string circuit = relayAddr + "/p2p-circuit/p2p/" + self_.toString();
  // The circuit address is checked with the same record rules peers apply, so it must end in this
  // node's ID and contain /quic-v1.
  if (auto valid = ValidatePeerRecord(PeerRecord{1, self_.toString(), {circuit}}); !valid) {
    st.reset();
    return valid.error();
  }
  // st changes only after all checks pass; the lock guards only the published relay addresses.
  st.conn = conn;
  st.expires = rsvp->expiry;
  st.renewAt = renewAt;
  std::unique_lock lock(relayMu_);
  relayAddresses_ = {circuit};
  return {};
}

// An error clears the active flag and the connection but keeps the last expiry and reservation
// time. On success, LastReservedAt moves only when the connection or expiry differs, so fast-path
// ticks leave it unchanged. A success with an empty or expired st only clears LastError.
void Node::recordRelayHealth(const RelayReservationState& st, const Error& err) {
  std::unique_lock lock(relayMu_);
  if (err) {
    relayHealth_.LastError = err.message();
    relayHealth_.ReservationActive = false;
    relayHealth_.conn.reset();
    return;
  }
  relayHealth_.LastError.clear();
  WallTime now = clock_.wallNow();
  if (st.conn && st.expires > now) {
    if (st.conn != relayHealth_.conn || st.expires != relayHealth_.ReservationExpires)
      relayHealth_.LastReservedAt = now;
    relayHealth_.conn = st.conn;
    relayHealth_.ReservationExpires = st.expires;
    relayHealth_.ReservationActive = true;
  }
}

// relayAddr is parsed only to find the relay's ID for the Connected flag; the other fields are
// copies of the recorded health. An empty relayAddr returns an all-default record.
RelayHealth Node::RelayStatus(const std::string& relayAddr) const {
  RelayHealth out;
  if (relayAddr.empty()) return out;
  auto ma = p2p::Multiaddr::parse(relayAddr);
  if (!ma) {
    out.LastError = "invalid configured relay address";
    return out;
  }
  auto relay = splitP2PAddr(*ma);
  if (!relay) {
    out.LastError = "invalid configured relay peer";
    return out;
  }
  out.Connected = Host->Net().ConnectednessTo(relay->id) == p2p::Connectedness::Connected;
  WallTime now = clock_.wallNow();
  p2p::ConnPtr conn;
  bool active;
  {
    std::shared_lock lock(relayMu_);
    out.LastError = relayHealth_.LastError;
    out.LastReservedAt = relayHealth_.LastReservedAt;
    out.ReservationExpires = relayHealth_.ReservationExpires;
    active = relayHealth_.ReservationActive;
    conn = relayHealth_.conn;
  }
  // The connection is asked outside the lock.
  out.ReservationActive = active && conn && !conn->IsClosed() && now < out.ReservationExpires;
  return out;
}

// The first reservation runs synchronously, so the caller sees its error. After that, a spawned
// task re-checks on every relayTick and whenever a direct connection to the relay changes. The
// notifier and peer protection are undone on every path that ends: a first-attempt failure, a
// failed spawn, or the loop exit.
Error Node::UseRelay(const ContextPtr& callerCtx, const std::string& relayAddr) {
  ContextPtr ctx = callerCtx ? callerCtx : Context::background();
  auto relay = parseRelayAddr(self_, relayAddr);
  if (!relay) return relay.error();
  auto st = std::make_shared<RelayReservationState>();
  auto unprotect = protectRelayPeers(Host, {relay->id}, kRelayTransportTag);
  auto wake = std::make_shared<WakeSignal>();
  // The same callback is passed twice to Notify. Only direct, non-circuit connections of the relay
  // wake the loop; LoopTimer is built with relayDebounce as well.
  auto onChange = [wake, rid = relay->id](const p2p::ConnPtr& c) {
    if (c && c->RemotePeer() == rid && !isCircuitConn(c)) wake->send();
  };
  auto notifier = Host->Net().Notify({onChange, onChange});
  // The production reserve step calls the host's Reserve; ensureRelayReservationWithReserve takes
  // it as a parameter so other steps can be substituted.
  ReserveFn reserve = [](const ContextPtr& c, const p2p::HostPtr& h, const p2p::AddrInfo& ai) {
    return h->Reserve(c, ai);
  };

  Error err = ensureRelayReservationWithReserve(ctx, *relay, *st, relayAddr, reserve);
  if (err) {
    Host->Net().StopNotify(notifier);
    unprotect();
    recordRelayHealth(*st, err);
    return err;
  }
  recordRelayHealth(*st, {});

  auto loopCtx = boundTo(ctx);
  Error started = tasks_.spawn([this, loopCtx, relay = *relay, st, wake, notifier, unprotect, relayAddr, reserve] {
    LoopTimer timer(clock_, timings_.relayTick, timings_.relayDebounce);
    for (;;) {
      auto ev = timer.next(loopCtx, wake.get());
      if (ev == LoopTimer::Event::Done) break;
      auto stepCtx = Context::withTimeout(loopCtx, timings_.relayStepTimeout);
      Error e = ensureRelayReservationWithReserve(stepCtx, relay, *st, relayAddr, reserve);
      recordRelayHealth(*st, e);
      // A failed step is posted as an event, and the loop keeps running until the context ends.
      if (e) events_.post(format("relay reservation unavailable: {}", e.message()));
    }
    Host->Net().StopNotify(notifier);
    unprotect();
  });
  // When the task cannot be spawned, the loop context is cancelled and the notifier and protection
  // are removed here, since no task exists to do it.
  if (started) {
    loopCtx->cancel();
    Host->Net().StopNotify(notifier);
    unprotect();
    return wrapf("relay reservation", started);
  }
  return {};
}

}  // namespace lk::core
