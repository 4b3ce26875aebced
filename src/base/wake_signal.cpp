#include "base/wake_signal.h"

#include <memory>
#include <thread>

#include "base/context.h"

namespace lk {

namespace {

// Forwards a context's end to a waiter's condition variable. The waiter
// detaches before it returns, so a callback that runs late touches nothing
// that is gone.
struct EndNotifier {
  std::mutex mu;
  std::mutex* target_mu;
  std::condition_variable* target_cv;

  void fire() {
    std::lock_guard lock(mu);
    if (!target_mu) return;
    std::lock_guard t(*target_mu);
    target_cv->notify_all();
  }
  void detach() {
    std::lock_guard lock(mu);
    target_mu = nullptr;
    target_cv = nullptr;
  }
};

class EndWatch {
 public:
  EndWatch(const Context* ctx, std::mutex& mu, std::condition_variable& cv) : ctx_(const_cast<Context*>(ctx)) {
    if (!ctx_) return;
    n_ = std::make_shared<EndNotifier>();
    n_->target_mu = &mu;
    n_->target_cv = &cv;
    std::weak_ptr<EndNotifier> w = n_;
    id_ = ctx_->onDone([w] {
      if (auto n = w.lock()) n->fire();
    });
  }
  ~EndWatch() {
    if (!ctx_) return;
    if (id_) ctx_->removeCallback(id_);
    n_->detach();
  }

 private:
  Context* ctx_;
  std::shared_ptr<EndNotifier> n_;
  Context::CallbackId id_ = 0;
};

}  // namespace

bool WakeSignal::send() {
  std::lock_guard lock(mu_);
  if (full_) return false;
  full_ = true;
  cv_.notify_all();
  return true;
}

bool WakeSignal::tryReceive() {
  std::lock_guard lock(mu_);
  bool was = full_;
  full_ = false;
  return was;
}

bool WakeSignal::wait(const Context* ctx) {
  EndWatch watch(ctx, mu_, cv_);  // before the lock: may fire at once
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return full_ || (ctx && ctx->done()); });
  if (!full_) return false;
  full_ = false;
  return true;
}

bool WakeSignal::waitFor(const Context* ctx, Duration d, Clock& clock) {
  if (&clock == &realClock()) {
    EndWatch watch(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    auto until = std::chrono::steady_clock::now() + d;
    cv_.wait_until(lock, until, [&] { return full_ || (ctx && ctx->done()); });
    if (!full_) return false;
    full_ = false;
    return true;
  }
  // Another clock (virtual time): a helper sleeps on it and wakes us when the
  // time has passed; it ends early once we return.
  auto stop = Context::withCancel(Context::background());
  bool timedOut = false;
  std::thread timer([&] {
    if (clock.sleep(stop.get(), d)) {
      std::lock_guard lock(mu_);
      timedOut = true;
      cv_.notify_all();
    }
  });
  bool woken;
  {
    EndWatch watch(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return full_ || timedOut || (ctx && ctx->done()); });
    woken = full_;
    full_ = false;
  }
  stop->cancel();
  timer.join();
  return woken;
}

}  // namespace lk
