/*
 * Runs posted jobs on threads that post starts lazily. Each thread loops in run and counts itself
 * idle while it waits for a job or for stop. mu_ guards the queue, the thread list and the
 * counters. The destructor sets stopping_, wakes every thread and joins them; jobs still queued at
 * that point are never run.
 */
#include "shell/worker_pool.h"

#include "base/thread_start.h"

namespace lk::shell {

WorkerPool::WorkerPool(std::size_t maxThreads) : max_(maxThreads < 1 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Error WorkerPool::post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  // A thread starts when the idle threads cannot cover the queued jobs plus this one: with one
  // idle thread and one queued job, 1 < 2, so a second thread starts.
  if (idle_ < jobs_.size() + 1 && threads_.size() < max_) {
    threads_.reserve(threads_.size() + 1);  // so that the push below cannot throw
    auto t = startThread([this] { run(); });
    if (t.ok()) {
      threads_.push_back(std::move(*t));
    } else if (threads_.empty()) {
      return t.error();
    }
  }
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  return {};
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void WorkerPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
}

}  // namespace lk::shell
