#include "shell/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>

#include "support/eventually.h"
#include "support/thread_refusal.h"

namespace lk::shell {
namespace {

using namespace std::chrono_literals;

// Long requests (a join, the folder panel) must not hold up the others.
TEST(WorkerPool, BlockedJobsDoNotHoldUpOthers) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::latch started(3);
  std::atomic<int> done{0};
  {
    WorkerPool pool(8);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(pool.post([&, gate] {
        started.count_down();
        gate.wait();
        ++done;
      }));
    }
    started.wait();  // three threads, each blocked
    std::promise<void> quick;
    EXPECT_FALSE(pool.post([&] { quick.set_value(); }));
    EXPECT_EQ(quick.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pool.threads(), 4u);
    release.set_value();
  }  // joins every thread
  EXPECT_EQ(done.load(), 3);
}

TEST(WorkerPool, QueuesBeyondItsLimit) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(pool.post([&] { ++done; }));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (done < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_LE(pool.threads(), 2u);
  }
  EXPECT_EQ(done.load(), 50);
}

// A thread the system refuses leaves the job to the threads there are; with
// none yet, the job is refused at once instead of waiting for good.
TEST(WorkerPool, RefusedThreadLeavesJobsToThreadsThereAre) {
  LK_EXPECT_SCENARIO_WITH_REFUSALS([]() -> std::string {
    std::atomic<int> done{0};
    WorkerPool pool(4);
    {
      test::ThreadRefusal refusal;
      if (refusal.error()) return "refusal: " + refusal.error().message();
      if (!pool.post([&] { ++done; })) return "a job with no thread to run it was queued";
    }
    std::promise<void> first;
    if (Error e = pool.post([&] { first.set_value(); })) return "once allowed: " + e.message();
    first.get_future().wait();
    {
      test::ThreadRefusal refusal;
      if (refusal.error()) return "refusal: " + refusal.error().message();
      // The one thread there is takes them, one after the other.
      for (int i = 0; i < 3; i++) {
        if (Error e = pool.post([&] { ++done; })) return "with a thread there: " + e.message();
      }
      if (!test::eventually([&] { return done == 3; })) return "queued jobs did not run";
    }
    if (pool.threads() != 1) return std::to_string(pool.threads()) + " threads, not 1";
    if (done != 3) return "the refused job ran";
    return "";
  });
}

}  // namespace
}  // namespace lk::shell
