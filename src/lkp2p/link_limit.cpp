/*
 * Counts consecutive failures per peer in peers_ under mu_; the fifth failure starts a kLinkPause
 * pause, allowed compares the pause end with the clock, and a success forgets the peer.
 */
#include "lkp2p/link_limit.h"

#include <algorithm>

namespace lk::lkp2p {

bool LinkLimiter::allowed(const std::string& peer) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() || clock_.now() >= it->second.until;
}

void LinkLimiter::failed(const std::string& peer) {
  std::lock_guard lk(mu_);
  const MonoTime now = clock_.now();
  // A new peer in a full table evicts the entry with the oldest seen time.
  if (!peers_.count(peer) && peers_.size() >= kLinkPeersTracked) {
    auto stalest = std::min_element(peers_.begin(), peers_.end(),
                                     [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
    peers_.erase(stalest);
  }
  Entry& e = peers_[peer];
  e.seen = now;
  if (++e.failures >= kLinkFailuresBeforePause) {
    // The count restarts, so five more failures are needed for the next pause.
    e.failures = 0;
    e.until = now + kLinkPause;
  }
}

void LinkLimiter::succeeded(const std::string& peer) {
  std::lock_guard lk(mu_);
  peers_.erase(peer);
}

}  // namespace lk::lkp2p
