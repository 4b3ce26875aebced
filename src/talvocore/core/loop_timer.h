#pragma once
// The waiting step of the node's long-lived loops: a ticker, an optional
// debounce timer that each wake re-arms, and the end of the loop's context.
// Ticks that pass while the loop is busy collapse into one. Time comes from
// the given Clock, so the loops run in virtual time in tests.
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/wake_signal.h"

namespace lk::core {

class LoopTimer {
 public:
  enum class Event { Tick, Debounce, Wake, Done };

  // tick: the ticker period, starting now. debounce: 0 makes every wake an
  // event of its own; otherwise a wake (re)starts the debounce timer and the
  // loop hears of it when the timer fires.
  LoopTimer(Clock& clock, Duration tick, Duration debounce = Duration::zero());

  // Waits for the next event. wake may be null (a loop without wakes).
  Event next(const ContextPtr& ctx, WakeSignal* wake);

 private:
  Clock& clock_;
  Duration tick_;
  Duration debounce_;
  MonoTime nextTick_;
  std::optional<MonoTime> debounceAt_;
};

}  // namespace lk::core
