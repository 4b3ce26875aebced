#pragma once
// Failed link requests per peer. Any peer may use the link protocol (the
// phone is not paired), and each request that reaches the app costs a log
// line; a phone needs one request with the right secret. So a peer whose
// requests fail several times in a row is answered "tooMany" for a short
// pause without its requests reaching the app. The pause does not consume or
// change the secret: the right one still works afterwards, and other peers
// (the phone) are not held up meanwhile.
//
// Threading: all methods may be called from any thread; one lock, held only
// inside them. Time comes from the given clock.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace lk::lkp2p {

// Failures in a row that start a pause, and its length.
inline constexpr int kLinkFailuresBeforePause = 5;
inline constexpr Duration kLinkPause = std::chrono::seconds(30);
// Peers remembered at once; past it the stalest entry goes first, so many
// identities cost a bounded table.
inline constexpr std::size_t kLinkPeersTracked = 1024;

class LinkLimiter {
 public:
  explicit LinkLimiter(Clock& clock) : clock_(clock) {}

  // False while the peer is in a pause.
  bool allowed(const std::string& peer);
  // The outcome of a request that was allowed.
  void failed(const std::string& peer);
  void succeeded(const std::string& peer);

 private:
  struct Entry {
    int failures = 0;
    MonoTime until{};  // end of the pause
    MonoTime seen{};
  };
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry> peers_;
};

}  // namespace lk::lkp2p
