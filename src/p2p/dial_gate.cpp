#include "p2p/dial_gate.h"

namespace lk::p2p {

DialGate::Pass::~Pass() {
  if (g_) g_->leave(p_);
}

Result<DialGate::Pass> DialGate::Enter(const ContextPtr& ctx, const PeerID& p) {
  // The context's end wakes the waiters; the callback takes the same lock,
  // so a wake-up between the check and the wait is not lost.
  auto id = ctx->onDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  bool entered = false;
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return ctx->done() || !busy_.count(p); });
    entered = busy_.insert(p).second;
  }
  if (id) ctx->removeCallback(id);
  if (!entered) return ctx->err();
  return Pass(this, p);
}

void DialGate::leave(const PeerID& p) {
  {
    std::lock_guard<std::mutex> l(mu_);
    busy_.erase(p);
  }
  cv_.notify_all();
}

}  // namespace lk::p2p
