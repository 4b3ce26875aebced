/*
 * Implements the task group, scoped thread, bounded packet queue and ticker. A TaskGroup thread
 * records its id in finished_ under the lock as its last act; reap joins those threads on the next
 * spawn, and wait joins all of them. Every PacketQueue field is guarded by one mutex. offerRun can
 * hand a run to the direct output when nothing is queued and the consumer holds no burst.
 */
#include "talvocore/forward/tasks.h"

#include <algorithm>

#include "base/thread_start.h"

namespace lk::forward {

Error TaskGroup::spawn(std::function<void()> f) {
  reap();
  std::lock_guard<std::mutex> lock(mu_);
  // Listed before it starts (the thread reports its end under the lock).
  threads_.emplace_back();
  // The lambda captures this, so the group must outlive its threads; the destructor's wait()
  // ensures that.
  auto t = startThread([this, f = std::move(f)] {
    f();
    std::lock_guard<std::mutex> l(mu_);
    finished_.push_back(std::this_thread::get_id());
  });
  if (!t.ok()) {
    // Removes the placeholder so that no empty, unjoinable thread stays listed.
    threads_.pop_back();
    return t.error();
  }
  // A fast thread may finish and block on mu_ before this line runs. spawn holds mu_ until the
  // real thread is stored, so reap always finds its id in the list.
  threads_.back() = std::move(*t);
  return {};
}

ScopedThread::ScopedThread(std::function<void()> f) {
  auto t = startThread(std::move(f));
  if (t.ok()) {
    t_ = std::move(*t);
  } else {
    startErr_ = t.error();
  }
}

// Finished threads are moved out under the lock but joined outside it, so that threads reporting
// their end are not held up. An id whose thread is no longer listed, because wait took it, is
// simply dropped.
void TaskGroup::reap() {
  std::list<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread::id id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) done.splice(done.end(), threads_, it);
    }
    finished_.clear();
  }
  for (std::thread& t : done) t.join();
}

// Joining outside the lock is required, since each thread takes mu_ to report its end. The loop
// repeats because tasks may spawn more tasks while others are being joined.
void TaskGroup::wait() {
  for (;;) {
    std::list<std::thread> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (threads_.empty()) {
        finished_.clear();
        return;
      }
      all.swap(threads_);
      finished_.clear();
    }
    for (std::thread& t : all) t.join();
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Threads that have finished but are not yet reaped are not counted.
  return threads_.size() - finished_.size();
}

bool PacketQueue::offer(Bytes p) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A full queue drops the new packet, never one already queued.
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(p));
  }
  cv_.notify_one();
  return true;
}

std::size_t PacketQueue::offerRun(Bytes* packets, std::size_t n) {
  std::size_t taken = 0, queued = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return 0;
    if (direct_ && n > 0 && q_.empty() && !inHand_) {
      // Nothing queued or in the consumer's hands: nothing to overtake. The
      // single producer is this thread, so nothing is queued meanwhile.
      directBusy_ = true;
      // The lock is released while direct_ runs, so the consumer is not blocked. directBusy_ makes
      // clearDirect wait for the run to finish.
      lock.unlock();
      taken = direct_(packets, n);
      lock.lock();
      directBusy_ = false;
      directIdle_.notify_all();
      // If the queue was closed meanwhile, the rest of the run is dropped.
      if (closed_) return taken;
    }
    while (taken + queued < n && q_.size() < cap_) q_.push_back(std::move(packets[taken + queued++]));
  }
  if (queued > 0) cv_.notify_one();
  return taken + queued;
}

void PacketQueue::setDirect(DirectOut out) {
  std::lock_guard<std::mutex> lock(mu_);
  direct_ = std::move(out);
}

void PacketQueue::clearDirect() {
  std::unique_lock<std::mutex> lock(mu_);
  // Waiting here keeps direct_ from being destroyed while the producer runs it outside the lock.
  directIdle_.wait(lock, [&] { return !directBusy_; });
  direct_ = nullptr;
}

std::optional<Bytes> PacketQueue::pop(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Packets already queued are still handed out after close or after ctx ends; nullopt comes
    // only once the queue is empty.
    if (!q_.empty()) {
      Bytes p = std::move(q_.front());
      q_.pop_front();
      return p;
    }
    if (closed_ || ctx.done()) return std::nullopt;
    cv_.wait(lock);
  }
}

bool PacketQueue::popBatch(const Context& ctx, std::vector<Bytes>& out, std::size_t max) {
  std::unique_lock<std::mutex> lock(mu_);
  inHand_ = false;  // the burst popped before is sent
  for (;;) {
    if (!q_.empty()) {
      for (std::size_t i = 0; i < max && !q_.empty(); i++) {
        out.push_back(std::move(q_.front()));
        q_.pop_front();
      }
      // While inHand_ is true, offerRun's direct path stays off, so the producer cannot overtake
      // the burst.
      inHand_ = true;
      return true;
    }
    if (closed_ || ctx.done()) return false;
    cv_.wait(lock);
  }
}

std::optional<Bytes> PacketQueue::tryPop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (q_.empty()) return std::nullopt;
  Bytes p = std::move(q_.front());
  q_.pop_front();
  return p;
}

void PacketQueue::wake() {
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

void PacketQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t PacketQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return q_.size();
}

Ticker::Ticker(Clock& clock, Duration period, ContextPtr ctx, std::function<bool()> onTick) : ctx_(std::move(ctx)) {
  // The clock is captured by reference and must outlive the ticker. The context is shared through
  // its pointer. done() is checked again after every sleep, before onTick runs.
  auto t = startThread([&clock, period, c = ctx_, f = std::move(onTick)] {
    while (clock.sleep(c.get(), period)) {
      if (c->done()) return;
      if (f()) {
        // Cancelling the shared context also ends anything else that watches it.
        c->cancel();
        return;
      }
    }
  });
  if (t.ok()) {
    t_ = std::move(*t);
  } else {
    startErr_ = t.error();
  }
}

Ticker::~Ticker() {
  // Cancels before joining, so the loop stops at its next check instead of ticking again.
  ctx_->cancel();
  if (t_.joinable()) t_.join();
}

}  // namespace lk::forward
