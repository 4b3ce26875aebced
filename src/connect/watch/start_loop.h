#pragma once
// Starting a watch's loop. The watches start once, at start-up, and have no
// caller to hand an error to: a thread the system refuses is logged
// ("<name>開不起來（<why>）") and that watch stays off until the next start.
#include <functional>
#include <string_view>
#include <thread>

#include "connect/watch/deps.h"

namespace lk::connect {

// Runs loop on `thread` unless that runs already.
void startWatchLoop(std::thread& thread, const WatchDeps& deps, std::string_view name, std::function<void()> loop);

}  // namespace lk::connect
