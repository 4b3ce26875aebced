/*
 * Decides for each message whether the log writes it or only counts it as a repeat. The held count
 * comes back through Step, so the caller writes the summary before the next line.
 */
#include "connect/common/log_repeats.h"

#include <fmt/format.h>

namespace lk::connect {

LogRepeats::Step LogRepeats::take(std::string_view message, long long now) {
  // A clock set back counts as the window having passed.
  bool inWindow = now >= runStart_ && now - runStart_ < kRepeatWindowSeconds;
  if (haveLast_ && inWindow && message == last_) {
    ++held_;
    heldAt_ = now;
    return {};
  }
  // Any message that ends a run first releases the count. Equal messages at 0, 10 and 20 seconds
  // give one write, then held 2 at the next different line.
  Step s = flush();
  s.write = true;
  last_.assign(message);
  haveLast_ = true;
  runStart_ = now;
  return s;
}

LogRepeats::Step LogRepeats::flush() {
  Step s{held_, heldAt_, false};
  held_ = 0;
  return s;
}

std::string repeatSummary(long long n) { return fmt::format("上一行又重複了 {} 次", n); }

}  // namespace lk::connect
