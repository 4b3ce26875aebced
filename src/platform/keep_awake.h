#pragma once
// Counted "keep the computer awake": while the count is above 0 the app
// holds a logind inhibitor (sleep and idle, mode "block") taken over the
// system bus. The inhibitor is a file descriptor, so it also ends with the
// process. Without a system bus or logind only the count is kept.
#include <mutex>

namespace lk::platform {

class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Only the begin that raises the count from 0 takes the inhibitor; only the
  // end that lowers it to 0 lets it go; an end at 0 does nothing.
  void begin();
  void end();

  int count() const;
  bool held() const;  // an inhibitor descriptor is held

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  int fd_ = -1;
};

}  // namespace lk::platform
