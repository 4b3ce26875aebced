/*
 * Keeps a locked set of peer IDs. add and remove are idempotent, and keepOnly prunes the set to a
 * given list.
 */
#include "talvocore/core/answered_peers.h"

#include <algorithm>

namespace lk::core {

void AnsweredPeers::add(const std::string& peerID) {
  std::lock_guard lock(mu_);
  peers_.insert(peerID);
}

void AnsweredPeers::remove(const std::string& peerID) {
  std::lock_guard lock(mu_);
  peers_.erase(peerID);
}

bool AnsweredPeers::contains(const std::string& peerID) const {
  std::lock_guard lock(mu_);
  return peers_.count(peerID) != 0;
}

void AnsweredPeers::keepOnly(const std::vector<std::string>& paired) {
  std::lock_guard lock(mu_);
  // Does a linear search per stored peer, costing set size times list size. An empty list clears
  // the set.
  std::erase_if(peers_, [&](const std::string& p) { return std::find(paired.begin(), paired.end(), p) == paired.end(); });
}

std::size_t AnsweredPeers::size() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

}  // namespace lk::core
