#include "connect/update/loop.h"

namespace lk::connect {

void UpdateLoop::start(std::function<void()> check, Clock& clock, std::chrono::nanoseconds first,
                       std::chrono::nanoseconds every) {
  stop();
  ctx_ = Context::withCancel(Context::background());
  thread_ = std::thread([ctx = ctx_, check = std::move(check), &clock, first, every] {
    if (!clock.sleep(ctx.get(), first)) return;
    for (;;) {
      check();
      if (!clock.sleep(ctx.get(), every)) return;
    }
  });
}

void UpdateLoop::stop() {
  if (ctx_) ctx_->cancel();
  if (thread_.joinable()) thread_.join();
  ctx_.reset();
}

}  // namespace lk::connect
