#include "connect/link/join_pairings.h"

namespace lk::connect {

void JoinPairings::enter(const std::string& peerID) {
  std::lock_guard lock(mu_);
  slots_[peerID].joins++;
}

void JoinPairings::madeByJoin(const std::string& peerID) {
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(peerID); it != slots_.end()) it->second.made = true;
}

bool JoinPairings::handOver(const std::string& peerID) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(peerID);
  if (it == slots_.end()) return false;
  it->second.made = true;
  return true;
}

bool JoinPairings::leave(const std::string& peerID) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(peerID);
  if (it == slots_.end()) return false;
  Slot& s = it->second;
  if (s.joins == 1 && s.made) return true;  // the slot stays until taken()
  if (--s.joins == 0) slots_.erase(it);
  return false;
}

void JoinPairings::taken(const std::string& peerID) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(peerID);
  if (it == slots_.end()) return;
  // Joins that entered meanwhile keep `made`: the pairing they may leave
  // behind was not there before this round of joins either.
  if (--it->second.joins == 0) slots_.erase(it);
}

}  // namespace lk::connect
