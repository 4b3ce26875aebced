/*
 * After a 2 s delay, each pass marks every server ok or down under mu_, then waits 30 s or for a
 * wake. stop cancels the loop and joins its thread.
 */
#include "connect/watch/conn.h"

#include "connect/watch/start_loop.h"

namespace lk::connect {

using namespace std::chrono_literals;

ConnCheck::~ConnCheck() { stop(); }

void ConnCheck::stop() {
  stop_->cancel();
  if (thread_.joinable()) thread_.join();
}

void ConnCheck::start() { startWatchLoop(thread_, deps_, "連線檢查", [this] { loop(); }); }

std::string ConnCheck::connGet(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(id);
  return it == states_.end() ? "" : it->second;
}

void ConnCheck::loop() {
  // A stop during the first delay ends the loop before any pass.
  if (!deps_.clock->sleep(stop_.get(), 2s)) return;
  while (!stop_->done()) {
    for (const server& s : deps_.servers()) {
      if (stop_->done()) return;
      // The probe runs outside the lock, so connGet never waits on a slow server.
      std::string word = deps_.srvBase(s) ? "ok" : "down";
      std::lock_guard lock(mu_);
      states_[s.ID] = word;
    }
    wake_.waitFor(stop_.get(), 30s, *deps_.clock);
  }
}

}  // namespace lk::connect
