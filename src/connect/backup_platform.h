#pragma once
// What backup and free space need from outside the app's own code: the
// desktop (browser, window, folder panel, Trash, keep-awake, metered
// network), the home folder, the computer's name and the waits. Production
// uses the shell and the real clock; tests swap in doubles before any task
// runs. Also the owner of backup's one-shot tasks (claim pollers, free-space
// searches and moves), so that they can be stopped and joined.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace lk::connect {

struct BkPlatform {
  std::function<void(const std::string& url)> openBrowser;
  std::function<void(const std::string& url)> showPanel;
  std::function<std::string()> pickFolder;  // empty when cancelled
  std::function<Error(const std::string& path)> trash;
  std::function<std::function<void()>()> keepAwake;  // the returned function releases the hold
  std::function<bool()> metered;
  std::function<std::string()> homeDir;
  std::function<std::string()> computerName;
  // Waits d or until the backup tasks are stopped; false when stopped. Tests
  // record the waits and return at once.
  std::function<bool(Duration d)> sleep;
  Clock* clock = nullptr;  // the real clock when none was set
};

// The platform in use (a copy, safe to keep for a call).
std::shared_ptr<const BkPlatform> bkPlatform();
// Replaces the members that are set in p; the others stay as they are.
void setBkPlatform(const BkPlatform& p);
void resetBkPlatform();

// Waits through the platform's sleep.
bool bkSleep(Duration d);

// Runs f on a task of its own, owned by the backup subsystem.
void bkSpawn(std::function<void()> f);
// The stop context of the calling task (the current generation elsewhere).
ContextPtr bkTaskContext();
// Ends every wait of the running tasks and joins them (tests, shut-down).
void bkStopTasks();
// Whether bkStopTasks has ended the current generation of tasks.
bool bkTasksStopping();

}  // namespace lk::connect
