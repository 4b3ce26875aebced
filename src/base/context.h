#pragma once
// Cancellation and deadlines, passed explicitly to every call that may wait.
// A Context is shared (shared_ptr); children end when their parent ends.
// Callbacks registered with onDone run once, outside every lock, on the thread
// that ends the context (or at once when it has already ended).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/time_types.h"

namespace lk {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// The errors a context ends with.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  static ContextPtr background();  // never ends
  // A child that ends when cancel() is called or the parent ends.
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child that also ends at the deadline (real monotonic time). A parent
  // deadline that comes first is the child's deadline too.
  static ContextPtr withDeadline(const ContextPtr& parent, MonoTime deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Duration d);

  ~Context();
  void cancel();  // ends with errCanceled(); idempotent
  bool done() const;
  Error err() const;  // empty while running
  std::optional<MonoTime> deadline() const;

  // Waits until the context ends or d passes; true when it ended.
  bool waitDone(Duration d) const;
  void waitDone() const;

  using CallbackId = std::uint64_t;
  // Runs f when the context ends (at once, on this thread, when it already has).
  // Returns 0 in that case.
  CallbackId onDone(std::function<void()> f);
  // Removes a callback that has not run yet; true when it was removed.
  bool removeCallback(CallbackId id);

 private:
  Context() = default;
  void finish(Error why);
  void expire();  // the deadline passed
  friend struct ContextTimerAccess;
  void attachToParent(const ContextPtr& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  bool done_ = false;
  std::optional<MonoTime> deadline_;
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId nextId_ = 1;
  std::weak_ptr<Context> parent_;
  CallbackId parentCb_ = 0;
  std::shared_ptr<void> timer_;  // deadline timer registration
};

}  // namespace lk
