#pragma once
// Lets a blocking call that waits on a condition variable also end with the
// caller's Context: while registered, the context's end wakes the waiters.
// Construct it before taking the lock and let it go after releasing it (the
// wake-up takes the same lock, so no notification is lost).
#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "quic/errors.h"

namespace lk::quic {

// Waits for a notification or the deadline (kNoDeadline-safe). False once the
// deadline has passed.
inline bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l,
                      std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cv.wait(l);
    return true;
  }
  cv.wait_until(l, deadline);
  return std::chrono::steady_clock::now() < deadline;
}

class ContextWake {
 public:
  ContextWake(const lk::ContextPtr& ctx, std::mutex& mu, std::condition_variable& cv) : ctx_(ctx.get()) {
    if (ctx_) id_ = ctx_->onDone([&mu, &cv] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
  }
  ~ContextWake() {
    if (ctx_ && id_) ctx_->removeCallback(id_);
  }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

  bool Done() const { return ctx_ && ctx_->done(); }
  QuicError Error() const { return QuicError::Make(QuicError::Kind::Canceled, ctx_->err().message()); }

 private:
  lk::Context* ctx_;
  lk::Context::CallbackId id_ = 0;
};

// One round of a blocking call's wait: false, with *err set, when the context
// has ended, the connection has closed (closeErr set) or the deadline passes;
// true after a notification, when the caller looks again.
inline bool WaitRound(const ContextWake& cw, const QuicError& closeErr, std::condition_variable& cv,
                      std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point deadline,
                      const char* timeoutText, QuicError* err) {
  QuicError e;
  if (cw.Done()) {
    e = cw.Error();
  } else if (closeErr) {
    e = closeErr;
  } else if (WaitUntil(cv, l, deadline)) {
    return true;
  } else {
    e = QuicError::Make(QuicError::Kind::Timeout, timeoutText);
  }
  if (err) *err = e;
  return false;
}

}  // namespace lk::quic
