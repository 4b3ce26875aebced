#pragma once
// The address book in memory: per peer, each address with its expiry on the
// monotonic clock. Adding only ever extends an expiry; SetAddrs replaces it
// (0 forgets the address). Reads skip expired addresses; writes drop them for
// real: those of the peer written, and every peer's on a sweep that a write
// starts at most once per kSweepEvery. A peer left without addresses is
// forgotten.
//
// Addresses come from the node and the host's own dials (AddAddrs, SetAddrs),
// or from what a peer announced about itself (AddLearned); the host forgets
// the latter when it forgets the peer, as anyone can announce anything.
#include <map>
#include <mutex>

#include "base/clock.h"
#include "p2p/host.h"

namespace lk::p2p {

class MemoryAddrBook : public AddrBook {
 public:
  explicit MemoryAddrBook(Clock& clock = realClock()) : clock_(clock) {}
  void AddAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs, Duration ttl) override;
  void SetAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs, Duration ttl) override;
  void ClearAddrs(const PeerID& p) override;
  std::vector<Multiaddr> Addrs(const PeerID& p) const override;

  // As AddAddrs, for addresses p announced; an address also given by
  // AddAddrs or SetAddrs is not counted as learned.
  void AddLearned(const PeerID& p, const std::vector<Multiaddr>& addrs, Duration ttl);
  // Forgets p's learned addresses; those given stay.
  void ForgetLearned(const PeerID& p);
  // Peers held, expired ones until they are dropped.
  std::size_t PeerCount() const;

  // Longest list kept per peer; the addresses expiring first make room.
  static constexpr std::size_t kMaxAddrsPerPeer = 256;
  static constexpr Duration kSweepEvery = std::chrono::minutes(1);

 private:
  struct Entry {
    MonoTime expiry;
    bool learned = false;
  };
  using Entries = std::map<Multiaddr, Entry>;
  MonoTime expiryFor(Duration ttl) const;
  void addLocked(const PeerID& p, const std::vector<Multiaddr>& addrs, MonoTime exp, bool learned);
  void trimLocked(Entries& m);
  // Drops expired addresses of p, and p when none is left; then sweeps
  // everyone when a sweep is due.
  void tidyLocked(const PeerID& p, MonoTime now);
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<PeerID, Entries> book_;
  MonoTime nextSweep_{};
};

}  // namespace lk::p2p
