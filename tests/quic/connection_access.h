#pragma once
// What the QUIC tests do to a connection from inside, as its own threads
// would: hold it as a busy application thread does, or wake a waiting reader.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "quic/connection.h"

namespace lk::quic {

struct ConnectionTestAccess {
  static std::unique_lock<std::mutex> Hold(Connection& c) { return std::unique_lock<std::mutex>(c.mu_); }

  // With c held (Hold): when the reader of stream id waits with a reply
  // source whose window is open, keeps that window open `more` from now and
  // wakes the reader as another thread's wake-up would, before the loop
  // sank anything for it. False when no such window is open.
  static bool WakeReaderInWindow(Connection& c, std::uint64_t id, std::chrono::microseconds more) {
    for (Connection::StreamWaiter* w : c.streamWaiters_) {
      if (w->id != id || !w->replyOpen || w->done) continue;
      w->replyUntil = Now() + more;
      c.replyUntil_ = std::max(c.replyUntil_, w->replyUntil);
      w->cv.notify_one();
      return true;
    }
    return false;
  }
};

}  // namespace lk::quic
