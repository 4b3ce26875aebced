#include "connect/common/process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/thread_start.h"
#include "connect/common/log.h"

namespace lk::connect {

void exitNow(int code) {
  logClose();
  std::fflush(nullptr);
  ::_exit(code);
}

void exitAfter(std::chrono::milliseconds delay, int code) {
  // Left running on purpose: it ends the process, so nothing outlives it to
  // join it. It holds only values and reaches only the log's state, which is
  // never destroyed, so no object it uses can be freed first.
  auto timer = startThread([delay, code] {
    std::this_thread::sleep_for(delay);
    exitNow(code);
  });
  if (timer.ok()) {
    timer->detach();
    return;
  }
  // No thread to wait on: the process ends now, without the grace.
  logf("程式立刻結束（{}）", timer.error().message());
  exitNow(code);
}

}  // namespace lk::connect
