#pragma once
// The direct-connection upgrade ("/libp2p/dcutr") over a relayed connection.
// The side that accepted the relayed connection starts it and the side that
// dialled it answers; each attempt runs on the same stream:
//
//   starter  CONNECT(its addresses) ------------------------> answerer
//            <------------------------- CONNECT(its addresses)
//   starter  SYNC ------------------------------------------> answerer dials at once
//   starter  waits half the round trip it measured, then dials
//
// so both dials leave together and each router has seen its own side's
// packet before the other's arrives. Before that, each side sends one
// datagram with a small time to live to every address of the other: it opens
// the sender's own router and dies before the other router, which would
// otherwise keep an entry for it and move the later outgoing flow of its own
// host to another public port.
//
// Only peers the gate lets through take part, only with addresses that can be
// theirs (no loopback, unspecified, multicast or link-local address, none of
// ours), at most kMaxPunchDialAddrs of them per attempt and kPunchAttemptsPerMinute
// attempts per peer: no one can make us send datagrams at third parties.
//
// Threads: Serve runs on a stream handler thread, the exchanges this side
// starts on the host's chore threads, at most one per peer at a time. No lock
// is held across a call to the host.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "p2p/host.h"
#include "p2p/raw_stream.h"

namespace lk::p2p {

// Addresses dialled in one attempt: a peer has a LAN address, an address or
// two its routers map, perhaps one IPv6 address; more are not its own.
inline constexpr std::size_t kMaxPunchDialAddrs = 8;
// Attempts per peer in any minute, started and answered together: two whole
// upgrades of three attempts each.
inline constexpr std::size_t kPunchAttemptsPerMinute = 6;
// Attempts of one exchange (the starter retries twice on the same stream).
inline constexpr int kPunchAttempts = 3;
// One CONNECT/CONNECT/SYNC round, and one synchronised dial.
inline constexpr Duration kPunchExchangeTimeout = std::chrono::seconds(10);
inline constexpr Duration kPunchDialTimeout = std::chrono::seconds(5);
// The answerer waits this long for the starter's next attempt.
inline constexpr Duration kPunchNextAttemptTimeout = kPunchDialTimeout + kPunchExchangeTimeout;
// Leaves the sender's home router (one hop) and dies at the next.
inline constexpr int kPrePunchTTL = 2;

// The addresses of `theirs` worth a dial: direct QUIC at an IP literal with a
// port, not loopback, unspecified, multicast, broadcast or link-local, not one
// of `own`, each once, at most max.
std::vector<Multiaddr> plausiblePunchAddrs(const std::vector<Multiaddr>& theirs, const std::vector<Multiaddr>& own,
                                           std::size_t max = kMaxPunchDialAddrs);

// At most `perMinute` attempts per peer in any minute.
class PunchLimiter {
 public:
  explicit PunchLimiter(Clock& clock, std::size_t perMinute = kPunchAttemptsPerMinute)
      : clock_(clock), perMinute_(perMinute) {}
  bool allow(const PeerID& p);

 private:
  Clock& clock_;
  std::size_t perMinute_;
  std::mutex mu_;
  std::map<PeerID, std::deque<MonoTime>> recent_;
};

// What the upgrade needs of its host.
class PunchHost {
 public:
  virtual ~PunchHost() = default;
  virtual Host& AsHost() = 0;
  virtual Result<StreamPtr> NewStreamOnConn(const ContextPtr& ctx, const HostConnPtr& c,
                                            const std::vector<ProtocolID>& protos) = 0;
  // Our addresses as others may reach them: listen addresses and the
  // addresses the peers the node trusts (its relay, paired peers) observe
  // us at.
  virtual std::vector<Multiaddr> PunchAddrs() const = 0;
  // Dials p at these addresses only, all at once. Done when a direct
  // connection to p exists, whichever side opened it.
  virtual Error DialDirect(const ContextPtr& ctx, const PeerID& p, const std::vector<Multiaddr>& addrs) = 0;
  // One datagram that is no QUIC packet to each address, from the socket
  // that listens and dials, with this IP time to live.
  virtual void SendPrePunch(const std::vector<Multiaddr>& addrs, int ttl) = 0;
  // True when p's identify lists proto; waits for identify while ctx allows.
  virtual bool PeerSpeaks(const ContextPtr& ctx, const PeerID& p, std::string_view proto) = 0;
  // Runs f on one of the host's chore threads for p's sake (from the share
  // its protection gives it); false, f not run, when that share is full.
  virtual bool SpawnChore(const PeerID& p, std::function<void()> f) = 0;
  virtual ContextPtr HostContext() const = 0;
};

class HolePuncher {
 public:
  HolePuncher(PunchHost& h, Clock& clock) : h_(h), clock_(clock), limiter_(clock) {}

  // Who may take part; without a gate no one does.
  void SetGate(std::function<bool(const PeerID&)> gate);
  // The answering side, for a stream of "/libp2p/dcutr".
  void Serve(const StreamPtr& s);
  // A relayed connection joined the host: when the peer dialled it, start
  // an upgrade once the peer is identified.
  void OnRelayedConn(const HostConnPtr& c);
  // The gate's answer for p may have changed: start as OnRelayedConn does.
  void GateChanged(const PeerID& p);

  enum class Outcome { Direct, Failed, NotApplicable };
  // A simultaneous connect to p synchronised over a relayed connection: this
  // side starts an upgrade on one p dialled, or waits (while ctx allows) for
  // p to start one on one we dialled. NotApplicable when there is no such
  // connection, p is not let through or does not speak the protocol.
  Outcome SimultaneousConnect(const ContextPtr& ctx, const PeerID& p, Error* err);

 private:
  bool allowed(const PeerID& p) const;
  bool directTo(const PeerID& p);
  // The newest open relayed connection to p that p dialled (dialledByUs
  // false) or that we dialled (true).
  HostConnPtr relayedConn(const PeerID& p, bool dialledByUs);
  void startLater(const HostConnPtr& c);
  // The starter's exchange; one per peer at a time (a second caller waits
  // for the first and reports what it left).
  Error start(const ContextPtr& ctx, const HostConnPtr& c);
  Error runStarter(const ContextPtr& ctx, const HostConnPtr& c);
  std::vector<Multiaddr> ownAddrs() const;

  PunchHost& h_;
  Clock& clock_;
  PunchLimiter limiter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<bool(const PeerID&)> gate_;
  std::set<PeerID> starting_;
};

}  // namespace lk::p2p
