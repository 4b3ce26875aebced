#pragma once
// The relay watch: every 15 s it looks at the peers the facade reports; a
// server that stays on a relayed connection is redialled 30 s after it was
// first seen so, then 2, 5, 10 and 15 minutes apart (15 repeating), so that
// the peer link can try for a direct path again. Every fourth pass also runs
// the away recheck. Its thread is stopped and joined by the destructor.
#include <thread>

#include "base/context.h"
#include "connect/watch/deps.h"

namespace lk::connect {

class RelayWatch {
 public:
  explicit RelayWatch(WatchDeps deps) : deps_(std::move(deps)) {}
  ~RelayWatch();
  void start();
  void stop();

 private:
  void loop();

  WatchDeps deps_;
  ContextPtr stop_ = Context::withCancel(Context::background());
  std::thread thread_;
};

}  // namespace lk::connect
