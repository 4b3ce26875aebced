// The check loop's schedule, in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "connect/update/loop.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

// waitForSleepers confirms the loop is waiting before each advance, and the 20 ms sleeps give an
// early check time to show. The first check comes at 10 s, not 9 s, and the next one a full day
// later.
TEST(UpdateLoop, FirstAfterTenSecondsThenDaily) {
  FakeClock clock;
  std::atomic<int> checks{0};
  UpdateLoop loop;
  ASSERT_FALSE(loop.start([&] { ++checks; }, clock));
  auto waitFor = [&](int n) {
    for (int i = 0; i < 500 && checks < n; ++i) std::this_thread::sleep_for(2ms);
    return checks.load();
  };
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(checks, 0);
  clock.advance(1s);
  EXPECT_EQ(waitFor(1), 1);
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(23h + 59min);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(checks, 1);
  clock.advance(1min);
  EXPECT_EQ(waitFor(2), 2);
  ASSERT_TRUE(clock.waitForSleepers(1));
  loop.stop();  // ends the wait at once
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace lk::connect
