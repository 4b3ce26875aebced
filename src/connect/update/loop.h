#pragma once
// The daily update check: the first after 10 seconds, then every 24 hours.
#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace lk::connect {

class UpdateLoop {
 public:
  UpdateLoop() = default;
  ~UpdateLoop() { stop(); }
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;

  // Runs `check` after `first`, then every `every`, on a thread of its own;
  // the error (no checks) when the system refuses the thread.
  [[nodiscard]] Error start(std::function<void()> check, Clock& clock,
                            std::chrono::nanoseconds first = std::chrono::seconds(10),
                            std::chrono::nanoseconds every = std::chrono::hours(24));
  // Ends the loop (a running check finishes first) and joins it. Not from
  // inside `check`.
  void stop();

 private:
  ContextPtr ctx_;
  std::thread thread_;
};

}  // namespace lk::connect
