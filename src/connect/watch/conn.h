#pragma once
// The connection check: every 30 s (or at once when woken) each server is
// marked "ok" when it answers somewhere (srvBase) and "down" when it does not,
// for the page's list. Its thread is started by start() and stopped and
// joined by the destructor.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/wake_signal.h"
#include "connect/watch/deps.h"

namespace lk::connect {

class ConnCheck {
 public:
  explicit ConnCheck(WatchDeps deps) : deps_(std::move(deps)) {}
  ~ConnCheck();
  void start();  // first pass after 2 s
  void stop();   // ends the pass in progress at its next server and joins
  // "ok", "down", or "" before a pass has reached the server.
  std::string connGet(std::string_view id) const;
  // Starts the next pass at once (after the running one); never waits.
  void wake() { wake_.send(); }

 private:
  void loop();

  WatchDeps deps_;
  mutable std::mutex mu_;  // connStates
  std::map<std::string, std::string, std::less<>> states_;
  WakeSignal wake_;
  ContextPtr stop_ = Context::withCancel(Context::background());
  std::thread thread_;
};

}  // namespace lk::connect
