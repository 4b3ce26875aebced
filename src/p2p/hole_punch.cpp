/*
 * Upgrades a relayed connection to a direct QUIC one by punching through NATs. The side that
 * accepted the relayed connection starts the exchange in runStarter: it sends CONNECT with its
 * addresses, reads the peer's, sends SYNC and dials after half the measured round trip. The side
 * that dialled it answers in Serve, replies with its own addresses and dials as soon as SYNC
 * arrives. Both sides pre-punch the peer's plausible addresses, share a per-peer rate limit and
 * consult the gate before acting, while start keeps one exchange per peer in flight and makes
 * later callers wait for its outcome.
 */
#include "p2p/hole_punch.h"

#include <algorithm>

#include "p2p/nat_services.h"

namespace lk::p2p {

namespace {

using namespace std::chrono_literals;

bool plausibleIP4(const Bytes& v) {
  if (v.size() != 4) return false;
  auto a = static_cast<std::uint8_t>(v[0]), b = static_cast<std::uint8_t>(v[1]);
  if (a == 0 || a == 127 || a >= 224) return false;  // "this network", loopback, multicast and above
  return !(a == 169 && b == 254);                     // link-local
}

bool plausibleIP6(const Bytes& v) {
  if (v.size() != 16) return false;
  auto at = [&](int i) { return static_cast<std::uint8_t>(v[i]); };
  bool zeroHead = std::all_of(v.begin(), v.begin() + 10, [](char c) { return c == 0; });
  // An IPv4-mapped address is judged by its IPv4 tail.
  if (zeroHead && at(10) == 0xff && at(11) == 0xff) return plausibleIP4(v.substr(12));  // IPv4-mapped
  if (zeroHead && std::all_of(v.begin() + 10, v.begin() + 15, [](char c) { return c == 0; }) && at(15) <= 1)
    return false;                                            // unspecified, loopback
  if (at(0) == 0xff) return false;                           // multicast
  return !(at(0) == 0xfe && (at(1) & 0xc0) == 0x80);          // link-local
}

// "/ip4|ip6/A/udp/P/quic-v1" of a direct QUIC address at an IP literal
// (optionally ending in /p2p/ID); empty for anything else.
Multiaddr transportOf(const Multiaddr& a) {
  auto cs = a.components();
  if (cs.size() < 3 || cs.size() > 4) return {};
  bool ip = (cs[0].code == proto::IP4 && plausibleIP4(cs[0].value)) ||
            (cs[0].code == proto::IP6 && plausibleIP6(cs[0].value));
  // The port must be two bytes and not zero.
  if (!ip || cs[1].code != proto::UDP || cs[1].value.size() != 2 || cs[1].value == Bytes(2, '\0')) return {};
  if (cs[2].code != proto::QUICV1 || (cs.size() == 4 && cs[3].code != proto::P2P)) return {};
  // Rebuilt from the first three components, so a trailing /p2p/ID is dropped and addresses
  // compare equal with or without it.
  auto m = Multiaddr::parse(cs[0].text() + cs[1].text() + cs[2].text());
  return m.ok() ? *m : Multiaddr();
}

// A connection counts as relayed if it is limited or its remote address goes through a circuit.
bool relayed(const ConnPtr& c) { return c->Limited() || c->RemoteMultiaddr().has(proto::P2PCircuit); }

Error writeMsg(Stream& s, const HolePunchMsg& m) {
  Bytes b = delimited(encodeHolePunch(m));
  return s.Write(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
}

Result<HolePunchMsg> readMsg(BufferedReader& r, bool wantSync) {
  auto raw = r.readDelimited(kMaxNatMessage);
  if (!raw.ok()) return raw.error();
  auto m = decodeHolePunch(*raw);
  if (!m.ok()) return m.error();
  if (m->sync != wantSync) return Error::New(wantSync ? "hole punch: expected SYNC" : "hole punch: expected CONNECT");
  return m;
}

// The stream deadline is d from now, or the context's deadline if that comes first.
MonoTime deadlineIn(const ContextPtr& ctx, Duration d) {
  MonoTime t = std::chrono::steady_clock::now() + d;
  if (ctx->deadline() && *ctx->deadline() < t) t = *ctx->deadline();
  return t;
}

}  // namespace

std::vector<Multiaddr> plausiblePunchAddrs(const std::vector<Multiaddr>& theirs, const std::vector<Multiaddr>& own,
                                           std::size_t max) {
  std::vector<Multiaddr> ours;
  for (const auto& a : own)
    if (auto t = transportOf(a); !t.empty()) ours.push_back(t);
  std::vector<Multiaddr> out;
  for (const auto& a : theirs) {
    if (out.size() >= max) break;
    Multiaddr t = transportOf(a);
    if (t.empty() || std::find(ours.begin(), ours.end(), t) != ours.end()) continue;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

bool PunchLimiter::allow(const PeerID& p) {
  MonoTime now = clock_.now();
  std::lock_guard<std::mutex> l(mu_);
  auto& times = recent_[p];
  while (!times.empty() && now - times.front() >= 1min) times.pop_front();
  if (times.size() >= perMinute_) return false;
  times.push_back(now);
  // Only peers the gate lets through get here, so the map stays small;
  // still, forget those that went quiet.
  if (recent_.size() > 256) {
    for (auto i = recent_.begin(); i != recent_.end();)
      i = i->second.empty() || now - i->second.back() >= 1min ? recent_.erase(i) : std::next(i);
  }
  return true;
}

void HolePuncher::SetGate(std::function<bool(const PeerID&)> gate) {
  std::lock_guard<std::mutex> l(mu_);
  gate_ = std::move(gate);
}

bool HolePuncher::allowed(const PeerID& p) const {
  std::function<bool(const PeerID&)> gate;
  {
    std::lock_guard<std::mutex> l(mu_);
    gate = gate_;
  }
  // With no gate set, no peer is allowed.
  return gate && gate(p);
}

bool HolePuncher::directTo(const PeerID& p) {
  for (const auto& c : h_.AsHost().Net().ConnsToPeer(p))
    if (!c->IsClosed() && !relayed(c)) return true;
  return false;
}

HostConnPtr HolePuncher::relayedConn(const PeerID& p, bool dialledByUs) {
  HostConnPtr best;
  for (const auto& c : h_.AsHost().Net().ConnsToPeer(p)) {
    auto hc = std::dynamic_pointer_cast<HostConnBase>(c);
    // Picks the newest open relayed connection in the given direction; null when there is none.
    if (!hc || hc->IsClosed() || !relayed(hc) || hc->Dialled() != dialledByUs) continue;
    if (!best || best->Opened() < hc->Opened()) best = hc;
  }
  return best;
}

// An empty own list excludes nothing, so this is just the host's punch addresses, normalized and
// deduplicated.
std::vector<Multiaddr> HolePuncher::ownAddrs() const { return plausiblePunchAddrs(h_.PunchAddrs(), {}); }

void HolePuncher::Serve(const StreamPtr& s) {
  auto c = std::dynamic_pointer_cast<HostConnBase>(s->Connection());
  // Only the side that dialled the relayed connection answers, and only a
  // peer the gate lets through gets an answer.
  if (!c || !relayed(c) || !c->Dialled() || !allowed(c->RemotePeer())) {
    s->Reset();
    return;
  }
  const PeerID p = c->RemotePeer();
  auto hostCtx = h_.HostContext();
  BufferedReader r(ioOf(*s).read);
  // Each round waits for a CONNECT (longer for the first), stops when the limiter refuses, answers
  // with ours, waits for SYNC, then dials at once; a successful dial closes the stream and
  // anything else ends in Reset. A round with no usable address of theirs goes straight on to the
  // next CONNECT.
  for (int attempt = 0; attempt < kPunchAttempts; ++attempt) {
    s->SetDeadline(deadlineIn(hostCtx, attempt == 0 ? kPunchExchangeTimeout : kPunchNextAttemptTimeout));
    auto connect = readMsg(r, false);
    if (!connect.ok() || !limiter_.allow(p)) break;
    auto theirs = plausiblePunchAddrs(connect->addrs, h_.PunchAddrs());
    if (!theirs.empty()) h_.SendPrePunch(theirs, kPrePunchTTL);
    if (writeMsg(*s, HolePunchMsg{false, ownAddrs()})) break;
    if (!readMsg(r, true).ok()) break;
    if (theirs.empty()) continue;
    if (!h_.DialDirect(Context::withTimeout(hostCtx, kPunchDialTimeout), p, theirs)) {
      s->Close();
      return;
    }
  }
  s->Reset();
}

Error HolePuncher::runStarter(const ContextPtr& ctx, const HostConnPtr& c) {
  const PeerID p = c->RemotePeer();
  auto opened = h_.NewStreamOnConn(ctx, c, {std::string(kDcutrProtocol)});
  if (!opened.ok()) return wrapf("hole punch", opened.error());
  Stream& s = **opened;
  BufferedReader r(ioOf(s).read);
  Error last = Error::New("hole punch: no attempt made");
  // Rounds stop once a direct connection exists, so a punch won by the peer's dial also ends the
  // loop.
  for (int attempt = 0; attempt < kPunchAttempts && !directTo(p); ++attempt) {
    if (ctx->done()) {
      last = ctx->err();
      break;
    }
    if (!limiter_.allow(p)) {
      last = Error::New("hole punch: too many attempts with " + p.toString());
      break;
    }
    auto own = ownAddrs();
    if (own.empty()) {
      last = Error::New("hole punch: no address of ours to offer");
      break;
    }
    s.SetDeadline(deadlineIn(ctx, kPunchExchangeTimeout));
    // The round trip is timed from sending CONNECT until the peer's CONNECT has been read.
    auto t0 = std::chrono::steady_clock::now();
    if (Error e = writeMsg(s, HolePunchMsg{false, own})) {
      last = wrapf("hole punch", e);
      break;
    }
    auto connect = readMsg(r, false);
    if (!connect.ok()) {
      last = wrapf("hole punch", connect.error());
      break;
    }
    Duration rtt = std::chrono::steady_clock::now() - t0;
    auto theirs = plausiblePunchAddrs(connect->addrs, h_.PunchAddrs());
    if (!theirs.empty()) h_.SendPrePunch(theirs, kPrePunchTTL);
    if (Error e = writeMsg(s, HolePunchMsg{true, {}})) {
      last = wrapf("hole punch", e);
      break;
    }
    if (theirs.empty()) {
      last = Error::New("hole punch: the peer named no address to dial");
      continue;
    }
    // The SYNC reaches the peer about half a round trip from now, and it
    // dials at once.
    realClock().sleep(ctx.get(), rtt / 2);
    last = h_.DialDirect(Context::withTimeout(ctx, kPunchDialTimeout), p, theirs);
    if (!last) break;
  }
  // Success is judged by whether a direct connection now exists rather than by our own dial, so
  // the stream closes cleanly even when the peer's dial won.
  if (directTo(p)) {
    s.Close();
    return {};
  }
  s.Reset();
  return last;
}

Error HolePuncher::start(const ContextPtr& ctx, const HostConnPtr& c) {
  const PeerID p = c->RemotePeer();
  {
    std::unique_lock<std::mutex> l(mu_);
    if (starting_.count(p)) {
      // One exchange with a peer at a time: the one under way answers for us.
      while (starting_.count(p) && !ctx->done()) cv_.wait_for(l, 50ms);
      l.unlock();
      return directTo(p) ? Error{} : Error::New("hole punch: the upgrade under way did not go direct");
    }
    starting_.insert(p);
  }
  Error e = runStarter(ctx, c);
  {
    std::lock_guard<std::mutex> l(mu_);
    starting_.erase(p);
  }
  cv_.notify_all();
  return e;
}

void HolePuncher::startLater(const HostConnPtr& c) {
  const PeerID p = c->RemotePeer();
  // Runs as a host chore; the checks are repeated after the protocol query because the connection
  // may close, the gate may close or a direct path may appear while it waits.
  h_.SpawnChore(p, [this, c, p] {
    auto ctx = h_.HostContext();
    if (!h_.PeerSpeaks(Context::withTimeout(ctx, kPunchExchangeTimeout), p, kDcutrProtocol)) return;
    if (c->IsClosed() || !allowed(p) || directTo(p)) return;
    (void)start(ctx, c);
  });
}

void HolePuncher::OnRelayedConn(const HostConnPtr& c) {
  // Only the side that accepted the relayed connection starts; the dialling side answers in Serve.
  if (!c->Dialled()) startLater(c);
}

void HolePuncher::GateChanged(const PeerID& p) {
  if (!allowed(p) || directTo(p)) return;
  // A peer newly let through by the gate gets an exchange on its inbound relayed connection.
  if (auto c = relayedConn(p, false)) startLater(c);
}

HolePuncher::Outcome HolePuncher::SimultaneousConnect(const ContextPtr& ctx, const PeerID& p, Error* err) {
  if (!allowed(p)) return Outcome::NotApplicable;
  HostConnPtr theirs = relayedConn(p, false), ours = relayedConn(p, true);
  if (!theirs && !ours) return Outcome::NotApplicable;
  if (!h_.PeerSpeaks(Context::withTimeout(ctx, 2s), p, kDcutrProtocol)) return Outcome::NotApplicable;
  // With an inbound relayed connection we start the exchange ourselves; otherwise only the peer
  // can start it, on the connection we dialled.
  if (theirs) {
    *err = start(ctx, theirs);
    return *err ? Outcome::Failed : Outcome::Direct;
  }
  // The peer starts on the connection we dialled; a dial of ours now, before
  // its SYNC, could reach its router first and spoil the punch.
  while (!directTo(p) && !ours->IsClosed() && !ctx->done()) realClock().sleep(ctx.get(), 50ms);
  if (directTo(p)) return Outcome::Direct;
  *err = Error::New("hole punch: the peer started no upgrade");
  return Outcome::Failed;
}

}  // namespace lk::p2p
