#include "p2p/task_group.h"

#include "base/thread_start.h"

namespace lk::p2p {

void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      out.push_back(std::move(it->t));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::spawn(std::function<void()> f) {
  std::vector<std::thread> finished;
  bool ok = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    reapLocked(finished);
    if (!closed_ && active_ < cap_) {
      tasks_.emplace_back();
      Task* task = &tasks_.back();
      // The thread takes the lock before it touches the group, so the task is
      // counted below before it can end.
      auto t = startThread([this, task, f = std::move(f)]() mutable {
        f();
        f = nullptr;  // drop captures before the group may be destroyed
        std::lock_guard<std::mutex> l(mu_);
        task->done = true;
        --active_;
        cv_.notify_all();
      });
      if (t.ok()) {
        task->t = std::move(*t);
        ++active_;
        ok = true;
      } else {
        tasks_.pop_back();
      }
    }
  }
  for (auto& t : finished) t.join();
  return ok;
}

void TaskGroup::close() {
  std::vector<std::thread> finished;
  {
    std::unique_lock<std::mutex> l(mu_);
    closed_ = true;
    cv_.wait(l, [&] { return active_ == 0; });
    reapLocked(finished);
  }
  for (auto& t : finished) t.join();
}

std::size_t TaskGroup::running() const {
  std::lock_guard<std::mutex> l(mu_);
  return active_;
}

}  // namespace lk::p2p
