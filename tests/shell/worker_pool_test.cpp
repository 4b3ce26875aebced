#include "shell/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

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
    for (int i = 0; i < 3; ++i) pool.post([&, gate] {
      started.count_down();
      gate.wait();
      ++done;
    });
    started.wait();  // three threads, each blocked
    std::promise<void> quick;
    pool.post([&] { quick.set_value(); });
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
    for (int i = 0; i < 50; ++i) pool.post([&] { ++done; });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (done < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_LE(pool.threads(), 2u);
  }
  EXPECT_EQ(done.load(), 50);
}

}  // namespace
}  // namespace lk::shell
