/*
 * Tests Context cancellation trees, deadlines and done callbacks, realClock and FakeClock sleeps,
 * and WakeSignal. The tests use real threads with short real sleeps and a FakeClock whose time
 * moves only on advance. FakeClock tests call waitForSleepers before each advance, so the advance
 * cannot land before the other thread has started sleeping. Real-time bounds such as 5s or 30s are
 * generous ceilings, not expected durations.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/wake_signal.h"
#include "support/thread_refusal.h"

namespace lk {
namespace {

using namespace std::chrono_literals;

// Cancellation travels only downward. The grandchild's one-hour timeout does not shield it, and it
// reports the cancel error rather than a deadline error.
TEST(Context, CancelReachesDescendantsOnly) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  auto grandchild = Context::withTimeout(child, 1h);
  auto sibling = Context::withCancel(Context::background());

  child->cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_TRUE(grandchild->err().Is(errCanceled()));
  EXPECT_EQ(grandchild->err().message(), "context canceled");
  EXPECT_FALSE(sibling->done());

  parent->cancel();
  auto late = Context::withCancel(parent);  // a child of an ended context ends at once
  EXPECT_TRUE(late->done());
  // The background context never ends, even after its descendants do.
  EXPECT_FALSE(Context::background()->done());
  EXPECT_TRUE(Context::background()->err().ok());
}

TEST(Context, DeadlineEndsContextAndChildren) {
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  auto child = Context::withCancel(ctx);
  auto longer = Context::withTimeout(ctx, 1h);
  EXPECT_EQ(longer->deadline(), ctx->deadline());  // the earlier deadline holds
  // Checked right after creation, while the 30ms deadline has not yet passed.
  EXPECT_FALSE(ctx->done());
  EXPECT_TRUE(child->waitDone(5s));
  EXPECT_TRUE(ctx->err().Is(errDeadlineExceeded()));
  EXPECT_EQ(ctx->err().message(), "context deadline exceeded");
  EXPECT_TRUE(child->err().Is(errDeadlineExceeded()));
  EXPECT_TRUE(longer->waitDone(5s));

  // A deadline already in the past ends the context as it is created.
  auto past = Context::withDeadline(Context::background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past->done());
  // Cancelling first keeps the cancel error.
  auto canceled = Context::withTimeout(Context::background(), 20ms);
  canceled->cancel();
  // Sleeping past the 20ms deadline gives it time to fire, so the check shows the cancel error was
  // not overwritten.
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(canceled->err().Is(errCanceled()));
}

// The deadlines' thread starts with the first deadline. Refused then, it is
// asked for again at a later deadline, and the earlier one still ends its
// context.
TEST(Context, DeadlineSetWhileThreadsAreRefusedStillEnds) {
  // The scenario returns "" on success or a message describing what went wrong.
  LK_EXPECT_SCENARIO_WITH_REFUSALS([]() -> std::string {
    ContextPtr early;
    {
      test::ThreadRefusal refusal;
      if (refusal.error()) return "refusal: " + refusal.error().message();
      early = Context::withTimeout(Context::background(), 1ms);
    }
    // Created after the refusal scope has closed.
    auto later = Context::withTimeout(Context::background(), 1h);
    if (!early->waitDone(10s)) return "the deadline set while refused never ended its context";
    if (!early->err().Is(errDeadlineExceeded())) return "ended with " + early->err().message();
    return "";
  });
}

TEST(Context, CallbacksRunOnceOutsideLocks) {
  auto ctx = Context::withCancel(Context::background());
  int runs = 0, nested = 0;
  ctx->onDone([&] {
    ++runs;
    // Calling back into the context from a callback must not deadlock.
    EXPECT_TRUE(ctx->done());
    EXPECT_TRUE(ctx->err().Is(errCanceled()));
    // A callback added after the end runs at once and gets id 0 instead of a registration.
    EXPECT_EQ(ctx->onDone([&] { ++nested; }), 0u);  // runs at once
  });
  int removed = 0;
  auto id = ctx->onDone([&] { ++removed; });
  EXPECT_TRUE(ctx->removeCallback(id));
  // A second removal of the same id reports false.
  EXPECT_FALSE(ctx->removeCallback(id));

  std::thread t([&] { ctx->cancel(); });
  t.join();
  // Cancelling again, after another thread already has, must not rerun the callbacks.
  ctx->cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(nested, 1);
  // The removed callback never ran.
  EXPECT_EQ(removed, 0);

  int after = 0;
  EXPECT_EQ(ctx->onDone([&] { ++after; }), 0u);
  EXPECT_EQ(after, 1);
}

TEST(Context, RealSleepEndsWithContext) {
  auto ctx = Context::withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Returns false when the context ends before the time is up.
  EXPECT_FALSE(realClock().sleep(ctx.get(), 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();
  // With no context, sleep is a plain timed wait that reports true.
  EXPECT_TRUE(realClock().sleep(nullptr, 1ms));
  // An already ended context makes even a short sleep return false.
  EXPECT_FALSE(realClock().sleep(ctx.get(), 1ms));
}

TEST(FakeClock, SleepersWakeAtTheirVirtualTime) {
  FakeClock clock;
  MonoTime t0 = clock.now();
  WallTime w0 = clock.wallNow();
  std::atomic<int> woke{0};
  std::thread a([&] {
    EXPECT_TRUE(clock.sleep(nullptr, 5s));
    ++woke;
  });
  std::thread b([&] {
    EXPECT_TRUE(clock.sleep(nullptr, 300s));
    ++woke;
  });
  ASSERT_TRUE(clock.waitForSleepers(2));
  clock.advance(4s);
  // Gives a wrong early wake time to show up; 4s is still short of the 5s sleep.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke, 0);
  clock.advance(1s);
  a.join();
  EXPECT_EQ(woke, 1);
  // Thread b is still sleeping, with 295s left of its 300s.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(295s);
  b.join();
  EXPECT_EQ(woke, 2);
  EXPECT_EQ(clock.now() - t0, 300s);
  // Monotonic and wall time advance together on a FakeClock.
  EXPECT_EQ(clock.wallNow() - w0, 300s);
  // No sleeper is left, so the wait gives up after its 10ms limit.
  EXPECT_FALSE(clock.waitForSleepers(1, 10ms));
}

TEST(FakeClock, SleepEndsWithContext) {
  FakeClock clock;
  auto ctx = Context::withCancel(Context::background());
  std::thread t([&] { EXPECT_FALSE(clock.sleep(ctx.get(), 24h)); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  ctx->cancel();
  t.join();
  EXPECT_FALSE(clock.sleep(ctx.get(), 1s));  // already ended
}

TEST(WakeSignal, SendsCollapse) {
  WakeSignal w;
  EXPECT_FALSE(w.tryReceive());
  EXPECT_TRUE(w.send());
  // A second send while one is pending collapses into it and reports false.
  EXPECT_FALSE(w.send());
  EXPECT_TRUE(w.tryReceive());
  // One receive takes the single pending wake.
  EXPECT_FALSE(w.tryReceive());

  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    w.send();
  });
  EXPECT_TRUE(w.wait(nullptr));
  t.join();
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  // An ended context with no pending wake returns false.
  EXPECT_FALSE(w.wait(ctx.get()));
  w.send();
  EXPECT_TRUE(w.wait(ctx.get()));  // a pending wake is taken even after the end
}

TEST(WakeSignal, WaitForInVirtualTime) {
  FakeClock clock;
  WakeSignal w;
  auto ctx = Context::withCancel(Context::background());

  // Times out only when the virtual time has passed.
  std::atomic<int> result{-1};
  // -1 means the wait has not returned; waitFor gives 1 for a wake and 0 for a timeout or an ended
  // context.
  std::thread t([&] { result = w.waitFor(ctx.get(), 100ms, clock); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(99ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(result, -1);
  clock.advance(1ms);
  t.join();
  EXPECT_EQ(result, 0);

  // A send wakes it early.
  result = -1;
  std::thread t2([&] { result = w.waitFor(ctx.get(), 1h, clock); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  w.send();
  t2.join();
  EXPECT_EQ(result, 1);
  // The wake was consumed by waitFor, not left pending.
  EXPECT_FALSE(w.tryReceive());

  // So does the end of the context, reporting no wake.
  result = -1;
  std::thread t3([&] { result = w.waitFor(ctx.get(), 1h, clock); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  ctx->cancel();
  t3.join();
  EXPECT_EQ(result, 0);

  EXPECT_FALSE(w.waitFor(nullptr, 5ms));  // the real clock
  w.send();
  // A pending wake returns true without waiting.
  EXPECT_TRUE(w.waitFor(nullptr, 5ms));
}

}  // namespace
}  // namespace lk
