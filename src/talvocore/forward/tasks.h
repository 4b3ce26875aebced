#pragma once
// Threads and queues of the forwarding tasks.
//  - TaskGroup owns detached-looking tasks: spawn() starts one, finished ones
//    are joined on the next spawn, wait() joins the rest. The owner calls
//    wait() only after it made every task end (closed listeners, stopped
//    sessions, cancelled context).
//  - PacketQueue: a bounded queue whose offer never waits (a full queue drops).
//  - Ticker: calls a function every period on the injected clock until its
//    context ends or the function asks to stop.
// A thread the system refuses is an error that TaskGroup::spawn() returns and
// ScopedThread and Ticker keep in startError(); nothing runs for it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace lk::forward {

class TaskGroup {
 public:
  ~TaskGroup() { wait(); }
  // Runs f on a thread of its own; the error (f not run) when the system
  // refuses the thread.
  [[nodiscard]] Error spawn(std::function<void()> f);
  void wait();
  std::size_t running() const;

 private:
  void reap();
  mutable std::mutex mu_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// Runs f on a thread joined when this goes out of scope. When the system
// refuses the thread, f does not run and startError() says why.
class ScopedThread {
 public:
  explicit ScopedThread(std::function<void()> f);
  ~ScopedThread() { join(); }
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;
  const Error& startError() const { return startErr_; }
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
  Error startErr_;
};

class PacketQueue {
 public:
  explicit PacketQueue(std::size_t capacity) : cap_(capacity) {}
  // False when the queue is full or closed; the packet is then dropped.
  bool offer(Bytes p);
  // Offers a run of n packets in order under one taking of the lock, with
  // one wake-up of the consumer: those that find the queue full (or closed)
  // are dropped, exactly as if offered one by one. Returns how many were taken.
  // With a direct output set, a run that finds the queue empty and the
  // consumer holding no popped packets goes to that output instead, on the
  // offering thread; whatever the output does not take is queued as above.
  std::size_t offerRun(Bytes* packets, std::size_t n);

  // A consumer that sends what it pops may let the producer send for it while
  // it has nothing in hand, so that a packet need not wait for the consumer's
  // thread to be woken and scheduled. `out` gets a run and returns how many
  // of it it took (sent, or dropped and counted by itself); it runs on the
  // producer's thread, never at the same time as itself or as the consumer's
  // sending of a popped burst (the consumer's next popBatch marks that burst
  // done), and must not wait long. Only for queues with a single producer
  // using offerRun, and a consumer using popBatch.
  using DirectOut = std::function<std::size_t(Bytes* packets, std::size_t n)>;
  void setDirect(DirectOut out);
  // Removes the output, waiting for a run it is sending to finish.
  void clearDirect();
  // The next packet, or nullopt once ctx has ended or the queue is closed
  // (waiters re-check ctx whenever wake() is called).
  std::optional<Bytes> pop(const Context& ctx);
  std::optional<Bytes> tryPop();
  // Waits as pop() does, then moves every waiting packet (at most max) to the
  // end of out in order; false once ctx has ended or the queue is closed and
  // nothing waits. One wake-up of the consumer serves a whole burst.
  bool popBatch(const Context& ctx, std::vector<Bytes>& out, std::size_t max);
  void wake();
  void close();  // later offers fail; waiting pops return nullopt
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> q_;
  std::size_t cap_;
  bool closed_ = false;
  DirectOut direct_;
  bool inHand_ = false;      // the consumer still sends its last popped burst
  bool directBusy_ = false;  // the producer is sending through direct_
  std::condition_variable directIdle_;
};

// Runs onTick every period of `clock` while ctx lives; when onTick returns
// true, ctx is cancelled and the ticker ends. Joined by the destructor, which
// cancels ctx. When the system refuses its thread, nothing ticks and
// startError() says why.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period, ContextPtr ctx, std::function<bool()> onTick);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  const Error& startError() const { return startErr_; }

 private:
  ContextPtr ctx_;
  std::thread t_;
  Error startErr_;
};

// Nanoseconds on the monotonic clock, for atomic last-activity stamps.
inline std::int64_t monoNanos(const Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.now().time_since_epoch()).count();
}

}  // namespace lk::forward
