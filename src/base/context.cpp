/*
 * Implements Context, a state that ends once with an error and then runs its onDone callbacks. A
 * child hooks into its parent with an onDone callback that finishes the child with the parent's
 * error. Deadlines go to a single DeadlineTimer thread, which holds weak references ordered by
 * time. finish() is the only place a context ends: it marks it done under the lock, takes out the
 * callbacks and timer handle, wakes waiters, unhooks from the parent and then runs the callbacks
 * outside the lock.
 */
#include "base/context.h"

#include <thread>

#include "base/thread_start.h"

namespace lk {

const Error& errCanceled() {
  static const Error e = Error::Marker("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = Error::Marker("context deadline exceeded");
  return e;
}

// A friend that lets the timer thread call the private expire().
struct ContextTimerAccess {
  static void expire(Context& c) { c.expire(); }
};

namespace {

// One thread ends every context whose deadline has passed. Entries hold weak
// references; a registration handle removes its entry when dropped.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: its thread is detached
    return *t;
  }

  struct Handle {
    std::multimap<MonoTime, std::weak_ptr<Context>>::iterator it;
    // Dropping the last shared_ptr to a Handle erases its entry; add() returns the handle
    // type-erased, so a Context holds only a shared_ptr<void>.
    ~Handle() { get().remove(it); }
  };

  std::shared_ptr<void> add(MonoTime at, const std::weak_ptr<Context>& c) {
    std::lock_guard lock(mu_);
    if (!started_) {
      // A thread the system refuses now is asked for again at the next
      // deadline; entries wait for it, and those due meanwhile end at its start.
      auto t = startThread([this] { run(); });
      if (t.ok()) {
        t->detach();
        started_ = true;
      }
    }
    auto h = std::make_shared<Handle>();
    // The multimap allows several contexts with the same deadline. The notify lets run() recheck
    // the earliest entry, which may now come sooner.
    h->it = entries_.emplace(at, c);
    cv_.notify_all();
    return h;
  }

 private:
  void remove(std::multimap<MonoTime, std::weak_ptr<Context>>::iterator it) {
    std::lock_guard lock(mu_);
    entries_.erase(it);
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      MonoTime first = entries_.begin()->first;
      if (std::chrono::steady_clock::now() < first) {
        // After an early wake-up from add(), or a spurious one, the loop starts over and rereads
        // the earliest entry.
        cv_.wait_until(lock, first);
        continue;
      }
      std::vector<std::weak_ptr<Context>> due;
      auto now = std::chrono::steady_clock::now();
      for (auto it = entries_.begin(); it != entries_.end() && it->first <= now; ++it) due.push_back(it->second);
      // The lock is released before expiring, because finish() drops handles, and their
      // destructors call remove(), which takes mu_ again.
      lock.unlock();
      for (auto& w : due) {
        // A context that has already been destroyed gives an empty lock and is skipped.
        if (auto c = w.lock()) ContextTimerAccess::expire(*c);
      }
      due.clear();
      lock.lock();
      // Expired contexts drop their handles (erasing their entries) in finish().
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<MonoTime, std::weak_ptr<Context>> entries_;
  bool started_ = false;
};

}  // namespace

ContextPtr Context::background() {
  static ContextPtr bg(new Context());
  return bg;
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  c->attachToParent(parent);
  return c;
}

ContextPtr Context::withDeadline(const ContextPtr& parent, MonoTime deadline) {
  ContextPtr c(new Context());
  auto pd = parent ? parent->deadline() : std::nullopt;
  // Example: with a parent deadline at 5 s and a child that asks for 10 s, the child takes 5 s and
  // needs no timer entry of its own.
  if (pd && *pd <= deadline) {
    // The parent ends first; its end reaches the child.
    c->deadline_ = pd;
    c->attachToParent(parent);
    return c;
  }
  c->deadline_ = deadline;
  c->attachToParent(parent);
  // A parent that has already ended finishes the child during attach, so no timer entry is needed.
  if (c->done()) return c;
  if (std::chrono::steady_clock::now() >= deadline) {
    c->finish(errDeadlineExceeded());
    return c;
  }
  auto h = DeadlineTimer::get().add(deadline, c);
  {
    std::lock_guard lock(c->mu_);
    // This is checked under the lock because a parent or the timer may have finished c after
    // add(). finish() has then already taken timer_, so storing h would keep a stale entry.
    if (!c->done_) {
      c->timer_ = std::move(h);
      return c;
    }
  }
  return c;  // ended meanwhile: h drops its entry here
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Duration d) {
  return withDeadline(parent, std::chrono::steady_clock::now() + d);
}

void Context::attachToParent(const ContextPtr& parent) {
  // Children never hook into background, so its callback map does not grow with every child.
  if (!parent || parent == background()) return;
  parent_ = parent;
  std::weak_ptr<Context> self = weak_from_this();
  std::weak_ptr<Context> wp = parent;
  CallbackId id = parent->onDone([self, wp] {
    auto c = self.lock();
    auto p = wp.lock();
    // Both references are weak, so the hook does not keep the child alive and does nothing once
    // either side is gone.
    if (c && p) c->finish(p->err());
  });
  std::lock_guard lock(mu_);
  parentCb_ = id;
}

Context::~Context() {
  // finish() sets parentCb_ to 0, so only children that never ended remove their hook here.
  if (auto p = parent_.lock(); p && parentCb_) p->removeCallback(parentCb_);
}

void Context::cancel() { finish(errCanceled()); }

void Context::expire() { finish(errDeadlineExceeded()); }

void Context::finish(Error why) {
  std::map<CallbackId, std::function<void()>> callbacks;
  std::shared_ptr<void> timer;
  CallbackId parentCb;
  {
    std::lock_guard lock(mu_);
    // Later calls return here, so the first error stands and the callbacks run only once.
    if (done_) return;
    done_ = true;
    err_ = std::move(why);
    callbacks.swap(callbacks_);
    timer.swap(timer_);
    parentCb = parentCb_;
    parentCb_ = 0;
  }
  cv_.notify_all();
  // Unhook from the parent so a long-lived parent does not collect dead entries.
  if (parentCb) {
    if (auto p = parent_.lock()) p->removeCallback(parentCb);
  }
  // Resetting the handle erases the timer entry; this happens outside mu_, since remove() takes
  // the timer's own mutex.
  timer.reset();
  for (auto& [id, f] : callbacks) f();
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Error Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<MonoTime> Context::deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

bool Context::waitDone(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return done_; });
}

void Context::waitDone() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

Context::CallbackId Context::onDone(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      // Ids start at 1, so 0 is free to mean that the callback ran at once.
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(f));
      return id;
    }
  }
  // The context has already ended, so f runs at once on the caller's thread, and 0 tells the
  // caller there is nothing to remove.
  f();
  return 0;
}

bool Context::removeCallback(CallbackId id) {
  std::lock_guard lock(mu_);
  return callbacks_.erase(id) > 0;
}

}  // namespace lk
