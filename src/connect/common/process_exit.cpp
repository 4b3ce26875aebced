#include "connect/common/process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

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
  std::thread([delay, code] {
    std::this_thread::sleep_for(delay);
    exitNow(code);
  }).detach();
}

}  // namespace lk::connect
