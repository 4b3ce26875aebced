#include "talvocore/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/thread_refusal.h"

namespace lk::core {
namespace {

// A thread the system refuses is spawn()'s error, nothing kept: the group
// takes work again once threads are allowed, and wait() returns.
TEST(TaskGroup, RefusedThreadIsAnErrorAndTheGroupGoesOn) {
  LK_EXPECT_SCENARIO_WITH_REFUSALS([]() -> std::string {
    TaskGroup group;
    std::atomic<int> ran{0};
    if (Error e = group.spawn([&] { ++ran; })) return "first spawn: " + e.message();
    {
      test::ThreadRefusal refusal;
      if (refusal.error()) return "refusal: " + refusal.error().message();
      Error e = group.spawn([&] { ran += 100; });
      if (!e) return "a refused thread was reported as started";
      if (e.errnoCode() != EAGAIN) return "not the system's refusal: " + e.message();
    }
    if (Error e = group.spawn([&] { ++ran; })) return "spawn once threads are allowed: " + e.message();
    group.wait();
    if (ran != 2) return "ran " + std::to_string(ran.load()) + ", not the 2 started tasks";
    return "";
  });
}

}  // namespace
}  // namespace lk::core
