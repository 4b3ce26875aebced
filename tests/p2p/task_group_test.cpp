#include "p2p/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/thread_refusal.h"

namespace lk::p2p {
namespace {

// A thread the system refuses is spawn()'s false, nothing counted: the group
// takes work again once threads are allowed, and close() returns.
TEST(TaskGroup, RefusedThreadLeavesTheGroupAsItWas) {
  LK_EXPECT_SCENARIO_WITH_REFUSALS([]() -> std::string {
    TaskGroup group(2);
    std::atomic<int> ran{0};
    {
      test::ThreadRefusal refusal;
      if (refusal.error()) return "refusal: " + refusal.error().message();
      for (int i = 0; i < 3; i++) {
        if (group.spawn([&] { ++ran; })) return "a refused thread was reported as started";
      }
      if (group.running() != 0) return "refused tasks are counted";
    }
    // Both places under the cap are free.
    for (int i = 0; i < 2; i++) {
      if (!group.spawn([&] { ++ran; })) return "no spawn once threads are allowed again";
    }
    group.close();  // waits for the two
    if (ran != 2) return "ran " + std::to_string(ran.load()) + " tasks, not 2";
    return "";
  });
}

}  // namespace
}  // namespace lk::p2p
