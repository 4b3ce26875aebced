#pragma once
// A pool of threads that grows on demand up to a limit. Page requests block
// for long (joining a server, the folder panel, an update download), so a
// request never waits behind another while the pool is below its limit.
// Threads, once started, wait for more work until the destructor stops and
// joins them.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace lk::shell {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job; starts a thread when none is idle and the limit allows.
  // A thread the system refuses leaves the job to the threads there are; with
  // none at all, the job is not queued and the refusal is the error.
  [[nodiscard]] Error post(std::function<void()> job);

  // For tests: threads alive now.
  std::size_t threads() const;

 private:
  void run();

  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace lk::shell
