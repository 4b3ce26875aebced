/*
 * Ends the process now, or after a delay on a detached thread.
 */
#include "connect/process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "connect/log.h"

namespace lk::connect {

void exitNow(int code) {
  logClose();
  // _exit runs no atexit handlers and flushes nothing, so the log and stdio are handled first.
  std::fflush(nullptr);
  ::_exit(code);
}

void exitAfter(std::chrono::milliseconds delay, int code) {
  std::thread([delay, code] {
    std::this_thread::sleep_for(delay);
    exitNow(code);
  }).detach();
}

}  // namespace lk::connect
