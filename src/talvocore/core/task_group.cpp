/*
 * Keeps a list of threads, each paired with a shared done flag that its task sets after fn
 * returns; spawn() reaps flagged entries and wait() drains the list, both under one mutex.
 */
#include "talvocore/core/task_group.h"

#include "base/thread_start.h"

namespace lk::core {

Error TaskGroup::spawn(std::function<void()> fn) {
  std::list<Task> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  Error err;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        // A flagged thread may still be finishing its last steps, so it is joined, but only after
        // the lock is released so other spawns do not wait on it.
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    // The entry goes in before the thread starts and its thread is stored before the lock is
    // released, so wait(), which swaps the list under the same lock, never takes an entry without
    // its thread.
    tasks_.push_back(Task{std::thread(), done});
    auto t = startThread([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    if (t.ok()) {
      tasks_.back().t = std::move(*t);
    } else {
      tasks_.pop_back();
      err = t.error();
    }
  }
  for (auto& t : finished) t.t.join();
  return err;
}

void TaskGroup::wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      // Tasks may spawn more tasks while being joined, so the list is taken again until it comes
      // back empty.
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) {
      if (t.t.get_id() == std::this_thread::get_id()) {
        t.t.detach();
      } else {
        t.t.join();
      }
    }
  }
}

}  // namespace lk::core
