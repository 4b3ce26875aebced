#pragma once
// Protection tags per peer, and the trimming rule: when more than highWater
// connections are open, close the oldest connections of unprotected peers
// until lowWater remain (protected peers are never trimmed, so fewer may go).
#include <map>
#include <mutex>
#include <set>

#include "p2p/host.h"

namespace lk::p2p {

inline constexpr std::size_t kConnHighWater = 192;
inline constexpr std::size_t kConnLowWater = 160;

class TagConnManager : public ConnManager {
 public:
  void Protect(const PeerID& p, const std::string& tag) override;
  bool Unprotect(const PeerID& p, const std::string& tag) override;
  bool IsProtected(const PeerID& p, const std::string& tag) const override;

 private:
  mutable std::mutex mu_;
  std::map<PeerID, std::set<std::string>> tags_;
};

// The connections to close (oldest first), given every open connection.
std::vector<ConnPtr> connsToTrim(const std::vector<ConnPtr>& open, const ConnManager& cm, std::size_t highWater,
                                 std::size_t lowWater);

}  // namespace lk::p2p
