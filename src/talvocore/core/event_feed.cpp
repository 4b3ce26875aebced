#include "talvocore/core/event_feed.h"

namespace lk::core {

bool EventFeed::post(std::string line) {
  std::lock_guard lock(mu_);
  if (q_.size() >= cap_) return false;
  q_.push_back(std::move(line));
  return true;
}

std::optional<std::string> EventFeed::take() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  std::string s = std::move(q_.front());
  q_.pop_front();
  return s;
}

std::vector<std::string> EventFeed::snapshot() const {
  std::lock_guard lock(mu_);
  return {q_.begin(), q_.end()};
}

}  // namespace lk::core
