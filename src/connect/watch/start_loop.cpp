/*
 * Starts a watch's loop thread at most once per thread object. A refused thread is logged when a
 * log is set, and the thread object stays unjoinable.
 */
#include "connect/watch/start_loop.h"

#include <fmt/format.h>

#include "base/thread_start.h"

namespace lk::connect {

void startWatchLoop(std::thread& thread, const WatchDeps& deps, std::string_view name, std::function<void()> loop) {
  if (thread.joinable()) return;
  auto t = startThread(std::move(loop));
  if (!t.ok()) {
    if (deps.log) deps.log(fmt::format("{}開不起來（{}）", name, t.error().message()));
    return;
  }
  thread = std::move(*t);
}

}  // namespace lk::connect
