/*
 * Implements the display-less shell. The run loop blocks for good, and showing a page only records
 * its address and count under the mutex before writing a "show" line to standard error. Login
 * item, trash and activity go straight to the platform helpers.
 */
#include "shell/headless_shell.h"

#include <unistd.h>

#include "base/text.h"
#include "platform/autostart.h"
#include "platform/trash.h"

namespace lk::shell {

void HeadlessShell::lkRunApp(Exports&) {
  std::unique_lock lk(mu_);
  // The predicate is always false, so spurious wakeups just wait again and this call never
  // returns.
  cv_.wait(lk, [] { return false; });  // the process ends through its exit paths
}

void HeadlessShell::lkShowWindow(const std::string& url) {
  {
    std::lock_guard lk(mu_);
    lastShown_ = url;
    ++shownCount_;
  }
  // The line is written after the lock is released, and its write result is ignored.
  std::string line = "show " + oneLine(url) + "\n";
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

std::optional<std::string> HeadlessShell::lkLoginItem(bool on) {
  // The autostart entry needs no display, so a headless run keeps it too.
  Error e = on ? platform::writeAutostartEntry(platform::selfExecutable()) : platform::removeAutostartEntry();
  if (e) return e.message();
  return std::nullopt;
}

// moveToTrash yields an Error that is empty on success, so success maps to true.
bool HeadlessShell::lkTrash(const std::string& path) { return !platform::moveToTrash(path); }

void HeadlessShell::lkActivity(bool begin) {
  if (begin) {
    awake_.begin();
  } else {
    awake_.end();
  }
}

std::string HeadlessShell::lastShown() const {
  std::lock_guard lk(mu_);
  return lastShown_;
}

int HeadlessShell::shownCount() const {
  std::lock_guard lk(mu_);
  return shownCount_;
}

int HeadlessShell::activityCount() const { return awake_.count(); }

}  // namespace lk::shell
