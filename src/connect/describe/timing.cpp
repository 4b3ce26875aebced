/*
 * Keeps one process-wide timing record, replaced whole by setAiTiming, and an atomic clock pointer
 * whose null value makes aiClock return the real clock.
 */
#include "connect/describe/timing.h"

#include <atomic>

namespace lk::connect {
namespace {
AiTiming& slot() {
  static auto* t = new AiTiming;
  return *t;
}
std::atomic<Clock*> clockSlot{nullptr};
}  // namespace

const AiTiming& aiTiming() { return slot(); }
void setAiTiming(const AiTiming& t) { slot() = t; }

Clock& aiClock() {
  Clock* c = clockSlot.load();
  return c ? *c : realClock();
}
void setAiClock(Clock* c) { clockSlot.store(c); }

}  // namespace lk::connect
