#pragma once
// Starting a thread that the system may refuse. std::thread's constructor
// throws when the system will not make another thread (EAGAIN: the user's
// process limit, a cgroup's pids.max, or no memory for a stack). Threads
// started after start-up go through startThread, so that a refusal is an
// error on the caller's normal path rather than an exception that ends the
// thread that asked, or the process.
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace lk {

// A running thread for f, or the refusal ("start thread: <strerror>", its
// errno kept). When refused, f (moved into the attempt) is destroyed
// without having run.
template <typename F>
Result<std::thread> startThread(F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return Error::Errno(e.code().value(), "start thread");
  }
}

}  // namespace lk
