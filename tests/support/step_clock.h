#pragma once
// Virtual time for loops that sleep on a Clock: a step moves time only once
// the loop sleeps, and returns once the loop has woken and gone back to sleep
// (or ended its wait some other way).
#include <gtest/gtest.h>

#include <atomic>

#include "base/clock.h"
#include "support/eventually.h"

namespace lk::test {

class StepClock : public Clock {
 public:
  MonoTime now() const override { return fake_.now(); }
  WallTime wallNow() const override { return fake_.wallNow(); }
  bool sleep(const Context* ctx, Duration d) override {
    entries_++;
    return fake_.sleep(ctx, d);
  }
  // Advances by d once `sleepers` threads sleep; with wait, returns when the
  // one that woke sleeps again.
  void step(Duration d, bool wait = true, int sleepers = 1) {
    ASSERT_TRUE(fake_.waitForSleepers(sleepers));
    int e = entries_.load();
    fake_.advance(d);
    if (wait) {
      ASSERT_TRUE(eventually([&] { return entries_.load() > e; }));
      ASSERT_TRUE(fake_.waitForSleepers(sleepers));
    }
  }
  FakeClock& fake() { return fake_; }

 private:
  mutable FakeClock fake_;
  std::atomic<int> entries_{0};
};

}  // namespace lk::test
