#pragma once
// A bounded set of worker threads owned by one object. spawn() refuses new
// work beyond the cap, after close(), or when the system refuses a thread;
// finished threads are joined by the next spawn() or by close(), which waits
// for every running task. close() must not be called from one of the group's
// own tasks.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace lk::p2p {

class TaskGroup {
 public:
  explicit TaskGroup(std::size_t cap) : cap_(cap) {}
  ~TaskGroup() { close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs f on a new thread; false (f not run, the group as before) when full,
  // closed, or the system refuses the thread.
  [[nodiscard]] bool spawn(std::function<void()> f);
  void close();
  std::size_t running() const;

 private:
  struct Task {
    std::thread t;
    bool done = false;
  };
  void reapLocked(std::vector<std::thread>& out);
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  std::size_t active_ = 0;
  bool closed_ = false;
};

}  // namespace lk::p2p
