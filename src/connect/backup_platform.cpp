/*
 * Holds the replaceable platform table and runs backup's one-shot tasks. The table is a shared_ptr
 * swapped under platformMu, so a caller keeps one consistent copy for a whole call while tests
 * merge in doubles. Each task runs on its own thread tied to a cancellable context generation.
 * bkStopTasks cancels that generation, starts a fresh one and joins the threads it took. The
 * default sleep waits on the task's generation, so stopping ends every pending wait.
 */
#include "connect/backup_platform.h"

#include <atomic>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "connect/computer_name.h"
#include "connect/join.h"
#include "connect/native.h"

namespace lk::connect {
namespace {

struct Task {
  std::thread th;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

struct Tasks {
  std::mutex mu;
  // The current generation; bkStopTasks replaces it rather than reusing it, so tasks spawned
  // afterwards do not start cancelled.
  ContextPtr ctx = Context::withCancel(Context::background());
  std::list<Task> running;
};

// The generation a task belongs to; threads that are not backup tasks use the
// current one.
thread_local ContextPtr taskCtx;

Tasks& tasks() {
  static auto* t = new Tasks;
  return *t;
}

ContextPtr tasksContext() {
  if (taskCtx) return taskCtx;
  Tasks& t = tasks();
  std::lock_guard lk(t.mu);
  return t.ctx;
}

std::string realHome() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

BkPlatform defaults() {
  BkPlatform p;
  p.openBrowser = [](const std::string& url) { openBrowser(url); };
  p.showPanel = [](const std::string& url) { showPanel(url); };
  p.pickFolder = [] { return pickFolder(); };
  p.trash = [](const std::string& path) { return trashFile(path); };
  p.keepAwake = [] { return keepAwake(); };
  p.metered = [] { return metered(); };
  p.homeDir = realHome;
  p.computerName = [] { return computerName(); };
  // Negated so that a wait cut short by the generation's cancel reports false, as sleep promises.
  p.sleep = [](Duration d) { return !tasksContext()->waitDone(d); };
  p.clock = &realClock();
  return p;
}

std::mutex platformMu;
std::shared_ptr<const BkPlatform>& platformSlot() {
  static auto* s = new std::shared_ptr<const BkPlatform>(std::make_shared<BkPlatform>(defaults()));
  return *s;
}

}  // namespace

std::shared_ptr<const BkPlatform> bkPlatform() {
  std::lock_guard lk(platformMu);
  return platformSlot();
}

void setBkPlatform(const BkPlatform& p) {
  // Unset members of p keep the current behaviour: a p with only sleep set changes the waits but
  // keeps the clock.
  BkPlatform merged = *bkPlatform();
  if (p.openBrowser) merged.openBrowser = p.openBrowser;
  if (p.showPanel) merged.showPanel = p.showPanel;
  if (p.pickFolder) merged.pickFolder = p.pickFolder;
  if (p.trash) merged.trash = p.trash;
  if (p.keepAwake) merged.keepAwake = p.keepAwake;
  if (p.metered) merged.metered = p.metered;
  if (p.homeDir) merged.homeDir = p.homeDir;
  if (p.computerName) merged.computerName = p.computerName;
  if (p.sleep) merged.sleep = p.sleep;
  if (p.clock) merged.clock = p.clock;
  std::lock_guard lk(platformMu);
  platformSlot() = std::make_shared<BkPlatform>(std::move(merged));
}

void resetBkPlatform() {
  std::lock_guard lk(platformMu);
  platformSlot() = std::make_shared<BkPlatform>(defaults());
}

bool bkSleep(Duration d) { return bkPlatform()->sleep(d); }

ContextPtr bkTaskContext() { return tasksContext(); }

void bkSpawn(std::function<void()> f) {
  Tasks& t = tasks();
  std::lock_guard lk(t.mu);
  // Finished tasks are joined here, so the list stays as long as the live ones.
  for (auto it = t.running.begin(); it != t.running.end();) {
    if (it->finished->load()) {
      it->th.join();
      it = t.running.erase(it);
    } else {
      ++it;
    }
  }
  Task& task = t.running.emplace_back();
  // The context is captured at spawn, so a task keeps its generation even after bkStopTasks
  // replaces t.ctx.
  task.th = std::thread([f = std::move(f), ctx = t.ctx, finished = task.finished] {
    taskCtx = ctx;
    f();
    taskCtx.reset();
    // Set last, after taskCtx is cleared, so a later bkSpawn that joins this thread waits only for
    // its exit.
    finished->store(true);
  });
}

void bkStopTasks() {
  Tasks& t = tasks();
  std::list<Task> threads;
  ContextPtr old;
  {
    std::lock_guard lk(t.mu);
    // The list is taken under the lock and joined outside it, so an ending task that calls bkSpawn
    // can still take t.mu.
    threads.swap(t.running);
    old = t.ctx;
    t.ctx = Context::withCancel(Context::background());
  }
  // Cancelling before joining ends the tasks' waits, so the joins can return.
  old->cancel();
  for (auto& task : threads)
    if (task.th.joinable()) task.th.join();
}

bool bkTasksStopping() { return tasksContext()->done(); }

}  // namespace lk::connect
