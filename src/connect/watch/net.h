#pragma once
// The network watch: every 5 s it compares the computer's address key with
// the last one and looks for a gap that means the computer slept; after
// either it redials every paired server (netReset). Its threads (the watch and
// the delayed away rechecks) are stopped and joined by the destructor.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "connect/watch/deps.h"

namespace lk::connect {

// The computer's addresses without loopback and link-local ones, each in its
// ordinary text form without mask, sorted and joined with ","; "" when they
// cannot be listed.
std::string netKey();

class NetWatch {
 public:
  // wakeConnCheck: starts the connection check's next pass without waiting.
  NetWatch(WatchDeps deps, std::function<void()> wakeConnCheck)
      : deps_(std::move(deps)), wakeConnCheck_(std::move(wakeConnCheck)) {}
  ~NetWatch();
  void start();  // polls every 5 s from now
  void stop();   // ends the watch and the pending away rechecks, and joins them
  // Redials every paired server one after the other, wakes the connection
  // check and runs the away recheck 15 s later.
  void netReset();

 private:
  void loop();

  WatchDeps deps_;
  std::function<void()> wakeConnCheck_;
  ContextPtr stop_ = Context::withCancel(Context::background());
  std::thread thread_;
  struct Recheck {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::vector<Recheck> rechecks_;  // finished ones are joined at the next reset
};

}  // namespace lk::connect
