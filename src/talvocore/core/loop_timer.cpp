/*
 * LoopTimer::next loops until a pending debounce deadline, the tick deadline, a wake or the
 * context's end yields an event; debounce is checked before tick.
 */
#include "talvocore/core/loop_timer.h"

#include <algorithm>

namespace lk::core {

LoopTimer::LoopTimer(Clock& clock, Duration tick, Duration debounce)
    : clock_(clock), tick_(tick), debounce_(debounce), nextTick_(clock.now() + tick) {}

LoopTimer::Event LoopTimer::next(const ContextPtr& ctx, WakeSignal* wake) {
  for (;;) {
    if (ctx->done()) return Event::Done;
    MonoTime now = clock_.now();
    if (debounceAt_ && now >= *debounceAt_) {
      debounceAt_.reset();
      return Event::Debounce;
    }
    if (now >= nextTick_) {
      while (nextTick_ <= now) nextTick_ += tick_;
      return Event::Tick;
    }
    MonoTime until = debounceAt_ ? std::min(nextTick_, *debounceAt_) : nextTick_;
    bool woken = false;
    if (wake) {
      woken = wake->waitFor(ctx.get(), until - now, clock_);
    } else {
      clock_.sleep(ctx.get(), until - now);
    }
    if (ctx->done()) return Event::Done;
    if (!woken) continue;
    if (debounce_ <= Duration::zero()) return Event::Wake;
    debounceAt_ = clock_.now() + debounce_;
  }
}

}  // namespace lk::core
