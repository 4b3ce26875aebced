#pragma once
// The address book in memory: per peer, each address with its expiry on the
// monotonic clock. Adding only ever extends an expiry; SetAddrs replaces it
// (0 forgets the address); expired addresses are dropped as they are read.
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

  // Longest list kept per peer; the addresses expiring first make room.
  static constexpr std::size_t kMaxAddrsPerPeer = 256;

 private:
  MonoTime expiryFor(Duration ttl) const;
  void trimLocked(std::map<Multiaddr, MonoTime>& m);
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<PeerID, std::map<Multiaddr, MonoTime>> book_;
};

}  // namespace lk::p2p
