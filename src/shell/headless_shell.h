#pragma once
// The shell used where there is no display: no window, no folder panel
// (picking answers cancelled at once); the login item is the desktop's
// autostart entry, as with a window. What would be
// shown is recorded and reported on standard error, so a supervisor or test
// can see it.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/keep_awake.h"
#include "shell/shell.h"

namespace lk::shell {

class HeadlessShell : public Shell {
 public:
  void lkRunApp(Exports& app) override;  // waits forever
  void lkShowWindow(const std::string& url) override;
  std::optional<std::string> lkPickFolder() override { return std::nullopt; }
  std::optional<std::string> lkLoginItem(bool on) override;
  bool lkTrash(const std::string& path) override;
  void lkActivity(bool begin) override;
  bool lkIsExpensive() override { return false; }
  int lkLaunchState() override { return 1; }
  bool hasFolderPicker() const override { return false; }

  // For tests: the addresses asked for so far, and the activity count.
  std::vector<std::string> shown() const;
  int activityCount() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> shown_;
  platform::SleepInhibitor awake_;
};

}  // namespace lk::shell
