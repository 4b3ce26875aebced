#pragma once
// The shell used where there is no display: no window, no folder panel
// (picking answers cancelled at once); the login item is the desktop's
// autostart entry, as with a window. What would be
// shown is recorded and reported on standard error, so a supervisor or test
// can see it.
#include <condition_variable>
#include <mutex>
#include <string>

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

  // For tests and supervisors: the last address asked for, how many showings
  // were asked for, and the activity count. Only the last address is kept, so
  // that a caller showing pages without end costs no memory.
  std::string lastShown() const;
  int shownCount() const;
  int activityCount() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string lastShown_;
  int shownCount_ = 0;
  platform::SleepInhibitor awake_;
};

}  // namespace lk::shell
