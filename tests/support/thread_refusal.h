#pragma once
// Makes the system really refuse new threads, for tests of how code meets a
// refused thread. Root ignores the per-user process limit (RLIMIT_NPROC); an
// ordinary user does not. While refused, the process runs as user 65534
// (real and effective, its saved ID still root) with a soft process limit
// of 0, so every thread it starts fails with EAGAIN; allowed again, it is
// root as before. Use it only in a process of its own (a death test's
// child, see LK_EXPECT_SCENARIO_WITH_REFUSALS below): the IDs and limits
// are the process's.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace lk::test {

// Why refusals cannot be made here ("" when they can): they need root.
std::string threadRefusalUnavailable();

class ThreadRefusal {
 public:
  ThreadRefusal();   // refuses; check error()
  ~ThreadRefusal();  // allows again
  ThreadRefusal(const ThreadRefusal&) = delete;
  ThreadRefusal& operator=(const ThreadRefusal&) = delete;
  const Error& error() const { return err_; }

 private:
  void refuse();
  void allow();
  Error err_;
  bool refused_ = false;
  unsigned long long soft_ = 0;  // the soft limit before, given back by allow()
};

// Runs scenario and exits with 0 when it returned "", else prints what it
// returned and exits with 1. For a death test's child.
[[noreturn]] void exitWithResult(const std::function<std::string()>& scenario);

}  // namespace lk::test

// In a test: skips it where refusals cannot be made, else runs scenario (a
// callable returning "" or what went wrong) in a child process of its own
// (gtest's "threadsafe" death-test style: the test program run again for
// this test alone) and expects it to pass.
#define LK_EXPECT_SCENARIO_WITH_REFUSALS(...)                                               \
  do {                                                                                      \
    if (std::string lkWhy = ::lk::test::threadRefusalUnavailable(); !lkWhy.empty())         \
      GTEST_SKIP() << lkWhy;                                                                \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                         \
    EXPECT_EXIT(::lk::test::exitWithResult(__VA_ARGS__), ::testing::ExitedWithCode(0), ""); \
  } while (false)
