#pragma once
// Threads owned by one object. spawn() starts a task and reaps tasks that have
// finished; wait() joins the rest. Tasks end through their contexts; the
// owner ends those first, then calls wait() (its destructor does). A thread
// the system refuses is spawn()'s error; the group stays as it was.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace lk::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  // Runs fn on a thread of its own; the error (fn not run) when the system
  // refuses the thread.
  [[nodiscard]] Error spawn(std::function<void()> fn);
  // Joins every task. A task of the group that calls it is detached instead
  // of joined (a thread cannot join itself); it holds no reference to the
  // owner then.
  void wait();

 private:
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace lk::core
