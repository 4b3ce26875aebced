/*
 * Holds the process-wide shell in a heap slot that is never freed; it starts as a headless shell
 * until setShell replaces it. Each native operation goes through whichever shell is current.
 */
#include "connect/common/native.h"

#include <atomic>

#include "shell/headless_shell.h"

namespace lk::connect {
namespace {
std::shared_ptr<shell::Shell>& slot() {
  static auto* s = new std::shared_ptr<shell::Shell>(std::make_shared<shell::HeadlessShell>());
  return *s;
}
}  // namespace

void setShell(std::shared_ptr<shell::Shell> s) { slot() = std::move(s); }
shell::Shell& nativeShell() { return *slot(); }

void showPanel(const std::string& url) { nativeShell().lkShowWindow(url); }

std::string pickFolder() { return nativeShell().lkPickFolder().value_or(""); }

Error trashFile(const std::string& path) {
  if (nativeShell().lkTrash(path)) return {};
  return Error::New("trash");
}

std::function<void()> keepAwake() {
  nativeShell().lkActivity(true);
  // The shared flag means only the first call of the returned function ends the activity, even
  // when copies of it run on several threads.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [once] {
    if (!once->exchange(true)) nativeShell().lkActivity(false);
  };
}

bool metered() { return nativeShell().lkIsExpensive(); }

}  // namespace lk::connect
