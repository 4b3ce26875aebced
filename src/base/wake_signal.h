#pragma once
// One-slot wake-up queue: send() never waits, repeated sends before a receive
// collapse into one wake.
#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace lk {

class Context;

class WakeSignal {
 public:
  // Fills the slot; false when it was already full (a wake is pending).
  bool send();
  // Empties the slot; true when it was full.
  bool tryReceive();
  // Waits for a wake or for ctx to end; true when woken (slot emptied).
  bool wait(const Context* ctx);
  // As wait, with a limit measured on `clock` (a FakeClock in tests): false on
  // time-out or ctx end.
  bool waitFor(const Context* ctx, Duration d, Clock& clock = realClock());

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

}  // namespace lk
