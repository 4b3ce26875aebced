/*
 * Runs the periodic check on one thread whose sleeps wait on a cancellable context, so stop can
 * cancel a wait and join the thread.
 */
#include "connect/update/loop.h"

#include "base/thread_start.h"

namespace lk::connect {

Error UpdateLoop::start(std::function<void()> check, Clock& clock, std::chrono::nanoseconds first,
                        std::chrono::nanoseconds every) {
  // A second start first ends the previous loop and its thread.
  stop();
  ctx_ = Context::withCancel(Context::background());
  auto t = startThread([ctx = ctx_, check = std::move(check), &clock, first, every] {
    // A false sleep means the context was cancelled, and the thread ends without another check.
    // The clock is captured by reference and must outlive the loop.
    if (!clock.sleep(ctx.get(), first)) return;
    for (;;) {
      check();
      if (!clock.sleep(ctx.get(), every)) return;
    }
  });
  if (!t.ok()) return t.error();
  thread_ = std::move(*t);
  return {};
}

void UpdateLoop::stop() {
  if (ctx_) ctx_->cancel();
  if (thread_.joinable()) thread_.join();
  ctx_.reset();
}

}  // namespace lk::connect
