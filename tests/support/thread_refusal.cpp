/*
 * Makes new threads fail for the rest of the process: refuse sets the soft RLIMIT_NPROC to 0 and
 * drops the real and effective user to 65534, keeping root as the saved ID; allow goes back to
 * root and restores the soft limit. Any failure is stored in err_, and once err_ is set refuse
 * does nothing more.
 */
#include "support/thread_refusal.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace lk::test {

namespace {

constexpr uid_t kUnprivileged = 65534;

}  // namespace

std::string threadRefusalUnavailable() {
  if (::geteuid() != 0) return "needs root: only an ordinary user is held to the process limit that refuses threads";
  return {};
}

ThreadRefusal::ThreadRefusal() { refuse(); }

ThreadRefusal::~ThreadRefusal() { allow(); }

void ThreadRefusal::refuse() {
  // Does nothing if already refused or if an earlier step failed.
  if (refused_ || err_) return;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NPROC, &lim) != 0) {
    err_ = Error::Errno(errno, "getrlimit");
    return;
  }
  // The hard limit stays; root's saved ID brings root back.
  soft_ = lim.rlim_cur;
  lim.rlim_cur = 0;
  if (::setrlimit(RLIMIT_NPROC, &lim) != 0) {
    err_ = Error::Errno(errno, "setrlimit");
    return;
  }
  // Because the saved ID stays 0, allow can later regain root with setresuid(0, 0, 0).
  if (::setresuid(kUnprivileged, kUnprivileged, 0) != 0) {
    err_ = Error::Errno(errno, "setresuid");
    return;
  }
  refused_ = true;
}

void ThreadRefusal::allow() {
  if (!refused_) return;
  // Root comes back first; if that fails, refused_ stays true and the limit is left as it is.
  if (::setresuid(0, 0, 0) != 0) {
    err_ = Error::Errno(errno, "setresuid");
    return;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NPROC, &lim);
  // Only the soft limit is restored; the hard limit read back here was never changed.
  lim.rlim_cur = static_cast<rlim_t>(soft_);
  ::setrlimit(RLIMIT_NPROC, &lim);
  refused_ = false;
}

void exitWithResult(const std::function<std::string()>& scenario) {
  std::string failure = scenario();
  // _exit skips atexit handlers and stdio flushing, so every open stream is flushed first.
  std::fflush(nullptr);
  if (failure.empty()) ::_exit(0);
  std::fprintf(stderr, "%s\n", failure.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace lk::test
