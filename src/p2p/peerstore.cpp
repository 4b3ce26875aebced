/*
 * Keeps each peer's addresses in a map keyed by address. Each entry holds an expiry on the
 * injected clock and whether the peer itself announced the address. Every public method takes mu_,
 * and the Locked helpers assume it is held. A write first tidies the written peer (and all peers
 * once per kSweepEvery), then merges, then trims to kMaxAddrsPerPeer, and erases the peer if
 * nothing is left, so book_ keeps no empty entry after a write.
 */
#include "p2p/peerstore.h"

#include <algorithm>

namespace lk::p2p {

namespace {

template <typename Entries>
void dropExpired(Entries& m, MonoTime now) {
  // An entry expiring exactly at now counts as expired, which matches Addrs showing only expiry >
  // now.
  std::erase_if(m, [now](const auto& e) { return e.second.expiry <= now; });
}

}  // namespace

MonoTime MemoryAddrBook::expiryFor(Duration ttl) const {
  if (ttl == kPermanentAddrTTL) return MonoTime::max();
  MonoTime now = clock_.now();
  // Saturates instead of overflowing: a huge TTL yields MonoTime::max(), the same as a permanent
  // one.
  if (ttl > MonoTime::max() - now) return MonoTime::max();
  return now + ttl;
}

void MemoryAddrBook::trimLocked(Entries& m) {
  // Each pass drops the entry with the earliest expiry. A map of 258 entries loses its two
  // soonest-expiring addresses.
  while (m.size() > kMaxAddrsPerPeer) {
    auto first =
        std::min_element(m.begin(), m.end(), [](auto& a, auto& b) { return a.second.expiry < b.second.expiry; });
    m.erase(first);
  }
}

void MemoryAddrBook::tidyLocked(const PeerID& p, MonoTime now) {
  if (auto it = book_.find(p); it != book_.end()) {
    dropExpired(it->second, now);
    if (it->second.empty()) book_.erase(it);
  }
  // nextSweep_ starts at the epoch, so the first write sweeps every peer.
  if (now < nextSweep_) return;
  nextSweep_ = now + kSweepEvery;
  for (auto it = book_.begin(); it != book_.end();) {
    dropExpired(it->second, now);
    it = it->second.empty() ? book_.erase(it) : std::next(it);
  }
}

void MemoryAddrBook::addLocked(const PeerID& p, const std::vector<Multiaddr>& addrs, MonoTime exp, bool learned) {
  tidyLocked(p, clock_.now());
  auto& m = book_[p];
  for (const auto& a : addrs) {
    if (a.empty()) continue;
    // An existing address keeps the later of the two expiries. It stays learned only if both the
    // old and the new add were learned, so a given address is never demoted to learned.
    auto [it, added] = m.emplace(a, Entry{exp, learned});
    if (added) continue;
    if (it->second.expiry < exp) it->second.expiry = exp;
    it->second.learned = it->second.learned && learned;
  }
  trimLocked(m);
  // book_[p] creates an entry even when every address was empty; this removes it.
  if (m.empty()) book_.erase(p);
}

void MemoryAddrBook::AddAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs, Duration ttl) {
  if (p.empty() || ttl <= Duration::zero()) return;
  MonoTime exp = expiryFor(ttl);
  std::lock_guard<std::mutex> l(mu_);
  addLocked(p, addrs, exp, false);
}

void MemoryAddrBook::AddLearned(const PeerID& p, const std::vector<Multiaddr>& addrs, Duration ttl) {
  if (p.empty() || ttl <= Duration::zero()) return;
  MonoTime exp = expiryFor(ttl);
  std::lock_guard<std::mutex> l(mu_);
  addLocked(p, addrs, exp, true);
}

void MemoryAddrBook::SetAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs, Duration ttl) {
  if (p.empty()) return;
  MonoTime now = clock_.now();
  std::lock_guard<std::mutex> l(mu_);
  tidyLocked(p, now);
  auto& m = book_[p];
  for (const auto& a : addrs) {
    if (a.empty()) continue;
    // A non-positive TTL removes the address. A positive TTL replaces the expiry even if the new
    // one is shorter, and clears the learned mark.
    if (ttl <= Duration::zero())
      m.erase(a);
    else
      m[a] = Entry{expiryFor(ttl), false};
  }
  trimLocked(m);
  if (m.empty()) book_.erase(p);
}

void MemoryAddrBook::ClearAddrs(const PeerID& p) {
  std::lock_guard<std::mutex> l(mu_);
  book_.erase(p);
}

void MemoryAddrBook::ForgetLearned(const PeerID& p) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = book_.find(p);
  if (it == book_.end()) return;
  std::erase_if(it->second, [](const auto& e) { return e.second.learned; });
  if (it->second.empty()) book_.erase(it);
}

std::size_t MemoryAddrBook::PeerCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return book_.size();
}

std::vector<Multiaddr> MemoryAddrBook::Addrs(const PeerID& p) const {
  MonoTime now = clock_.now();
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Multiaddr> out;
  auto it = book_.find(p);
  if (it == book_.end()) return out;
  // Expired entries are filtered here but not erased, since this method is const; writes remove
  // them.
  for (const auto& [a, e] : it->second)
    if (e.expiry > now) out.push_back(a);
  return out;
}

}  // namespace lk::p2p
