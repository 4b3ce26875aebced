#pragma once
// The paired peers that have answered this app at least once. A reconnect
// pass keeps dialling such a peer every 5 s while it is unreachable; only
// pairings that never answered back off. The set outlives a node: the facade
// keeps one for the app's life and hands it to every node it builds, so a
// home server that answered before a node restart keeps its pace after it.
// Memory only; peers.json is not touched.
//
// Bounded by the paired peers: a node adds only peers of its store, removes a
// peer it unpairs, and drops peers that have left the store at every pass.
//
// Threading: every method may be called from any thread; one lock, held only
// inside them.
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace lk::core {

class AnsweredPeers {
 public:
  void add(const std::string& peerID);
  void remove(const std::string& peerID);
  bool contains(const std::string& peerID) const;
  // Forgets every peer not in paired.
  void keepOnly(const std::vector<std::string>& paired);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> peers_;
};

}  // namespace lk::core
