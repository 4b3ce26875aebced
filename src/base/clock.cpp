/*
 * Provides the process clock, backed by steady_clock and system_clock, and a fake clock whose time
 * moves only through advance(). FakeClock keeps its time, its wall time and a sleeper count in one
 * State, guarded by one mutex and one condition variable. sleep() waits on that variable until
 * virtual time reaches its end or the context ends; advance() and the context callback both wake
 * it. waitForSleepers() lets a test block until enough threads sleep before it advances.
 */
#include "base/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace lk {

namespace {

class RealClock : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  bool sleep(const Context* ctx, Duration d) override {
    if (!ctx) {
      if (d > Duration::zero()) std::this_thread::sleep_for(d);
      return true;
    }
    // With a context, a non-positive d returns at once, true only while the context runs; waitDone
    // is true when the context ended, so it is negated.
    if (d <= Duration::zero()) return !ctx->done();
    return !ctx->waitDone(d);
  }
};

}  // namespace

Clock& realClock() {
  static RealClock* clock = new RealClock();  // never destroyed: used by detached threads
  return *clock;
}

struct FakeClock::State {
  std::mutex mu;
  std::condition_variable cv;
  MonoTime now{std::chrono::hours(1000)};
  WallTime wall{std::chrono::seconds(1700000000)};
  int sleepers = 0;
};

FakeClock::FakeClock() : s_(std::make_unique<State>()) {}
FakeClock::~FakeClock() = default;

MonoTime FakeClock::now() const {
  std::lock_guard lock(s_->mu);
  return s_->now;
}

WallTime FakeClock::wallNow() const {
  std::lock_guard lock(s_->mu);
  return s_->wall;
}

bool FakeClock::sleep(const Context* ctx, Duration d) {
  if (d <= Duration::zero()) return !(ctx && ctx->done());
  Context::CallbackId cb = 0;
  if (ctx) {
    // Registered before taking the lock: it may run at once on this thread.
    State* s = s_.get();
    cb = const_cast<Context*>(ctx)->onDone([s] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
  }
  bool full;
  {
    std::unique_lock lock(s_->mu);
    MonoTime end = s_->now + d;
    ++s_->sleepers;
    // Wakes waitForSleepers so it sees the new count.
    s_->cv.notify_all();
    // advance() and the context callback both notify while holding mu, so a wake-up cannot fall
    // between this check and the wait.
    s_->cv.wait(lock, [&] { return s_->now >= end || (ctx && ctx->done()); });
    --s_->sleepers;
    // This is judged on time alone: when the context ended but time has also reached the end, the
    // sleep still counts as full.
    full = s_->now >= end;
  }
  // cb is 0 when the callback already ran at once, so there is nothing to remove.
  if (ctx && cb) const_cast<Context*>(ctx)->removeCallback(cb);
  return full;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(s_->mu);
  s_->now += d;
  // Wall time moves by the same amount, converted to the system clock's tick.
  s_->wall += std::chrono::duration_cast<WallTime::duration>(d);
  s_->cv.notify_all();
}

bool FakeClock::waitForSleepers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] { return s_->sleepers >= n; });
}

}  // namespace lk
