#pragma once
// Injectable clock, so that timed rules (5 s, 300 s, 24 h) run in virtual time
// in tests. Monotonic time for intervals, wall time for file names and logs.
#include <chrono>
#include <memory>

#include "base/time_types.h"

namespace lk {

class Context;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wallNow() const = 0;
  // Waits for d or until ctx ends; true when the full time passed, false when
  // ctx ended first. ctx may be null (no cancellation).
  virtual bool sleep(const Context* ctx, Duration d) = 0;
};

// The process-wide real clock.
Clock& realClock();

// A virtual clock for tests: time moves only through advance(); sleepers wake
// when the virtual time reaches their end.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  MonoTime now() const override;
  WallTime wallNow() const override;
  bool sleep(const Context* ctx, Duration d) override;
  void advance(Duration d);
  // Blocks (real time) until at least n threads sleep on this clock; false after
  // the real-time limit.
  bool waitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace lk
