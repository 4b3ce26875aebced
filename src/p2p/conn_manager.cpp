/*
 * Keeps protection tags per peer behind a mutex and picks the connections to trim. connsToTrim
 * asks the manager once per distinct peer whether it holds any tag, keeps the connections of
 * unprotected peers, sorts them oldest first and takes enough of them to bring the open count down
 * to lowWater.
 */
#include "p2p/conn_manager.h"

#include <algorithm>

namespace lk::p2p {

void TagConnManager::Protect(const PeerID& p, const std::string& tag) {
  // An empty peer ID is never tagged.
  if (p.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  tags_[p].insert(tag);
}

bool TagConnManager::Unprotect(const PeerID& p, const std::string& tag) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tags_.find(p);
  if (it == tags_.end()) return false;
  it->second.erase(tag);
  // A peer whose last tag goes is dropped from the map, and false reports that it holds no tag any
  // more.
  if (it->second.empty()) {
    tags_.erase(it);
    return false;
  }
  return true;
}

bool TagConnManager::IsProtected(const PeerID& p, const std::string& tag) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tags_.find(p);
  if (it == tags_.end()) return false;
  // An empty tag asks whether the peer holds any tag at all.
  return tag.empty() ? !it->second.empty() : it->second.count(tag) > 0;
}

std::vector<ConnPtr> connsToTrim(const std::vector<ConnPtr>& open, const ConnManager& cm, std::size_t highWater,
                                 std::size_t lowWater) {
  std::vector<ConnPtr> out;
  if (open.size() <= highWater) return out;
  std::vector<ConnPtr> candidates;
  std::map<PeerID, bool> prot;
  for (const auto& c : open) {
    PeerID p = c->RemotePeer();
    auto it = prot.find(p);
    if (it == prot.end()) it = prot.emplace(p, cm.IsProtected(p, "")).first;
    if (!it->second) candidates.push_back(c);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ConnPtr& a, const ConnPtr& b) { return a->Opened() < b->Opened(); });
  // With 200 open and lowWater 160, up to 40 are returned, and fewer when protected peers hold the
  // rest.
  std::size_t excess = open.size() - lowWater;
  for (std::size_t i = 0; i < candidates.size() && out.size() < excess; ++i) out.push_back(candidates[i]);
  return out;
}

}  // namespace lk::p2p
