#include "p2p/peerstore.h"

#include <algorithm>

namespace lk::p2p {

MonoTime MemoryAddrBook::expiryFor(Duration ttl) const {
  if (ttl == kPermanentAddrTTL) return MonoTime::max();
  MonoTime now = clock_.now();
  if (ttl > MonoTime::max() - now) return MonoTime::max();
  return now + ttl;
}

void MemoryAddrBook::trimLocked(std::map<Multiaddr, MonoTime>& m) {
  while (m.size() > kMaxAddrsPerPeer) {
    auto first = std::min_element(m.begin(), m.end(), [](auto& a, auto& b) { return a.second < b.second; });
    m.erase(first);
  }
}

void MemoryAddrBook::AddAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs, Duration ttl) {
  if (p.empty() || ttl <= Duration::zero()) return;
  MonoTime exp = expiryFor(ttl);
  std::lock_guard<std::mutex> l(mu_);
  auto& m = book_[p];
  for (const auto& a : addrs) {
    if (a.empty()) continue;
    auto [it, added] = m.emplace(a, exp);
    if (!added && it->second < exp) it->second = exp;
  }
  trimLocked(m);
}

void MemoryAddrBook::SetAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs, Duration ttl) {
  if (p.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  auto& m = book_[p];
  for (const auto& a : addrs) {
    if (a.empty()) continue;
    if (ttl <= Duration::zero())
      m.erase(a);
    else
      m[a] = expiryFor(ttl);
  }
  trimLocked(m);
  if (m.empty()) book_.erase(p);
}

void MemoryAddrBook::ClearAddrs(const PeerID& p) {
  std::lock_guard<std::mutex> l(mu_);
  book_.erase(p);
}

std::vector<Multiaddr> MemoryAddrBook::Addrs(const PeerID& p) const {
  MonoTime now = clock_.now();
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Multiaddr> out;
  auto it = book_.find(p);
  if (it == book_.end()) return out;
  for (const auto& [a, exp] : it->second)
    if (exp > now) out.push_back(a);
  return out;
}

}  // namespace lk::p2p
