#pragma once
// Ending the process. Background tasks may still be running, so the process
// ends without running static destructors under them: the log is flushed and
// closed, standard streams flushed, then _exit.
#include <chrono>

namespace lk::connect {

[[noreturn]] void exitNow(int code);
// Ends the process after `delay` from a task of its own; returns at once.
// When the system refuses that task's thread, the process ends at once.
void exitAfter(std::chrono::milliseconds delay, int code);

}  // namespace lk::connect
