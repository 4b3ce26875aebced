#include "connect/common/process_exit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/thread_refusal.h"

namespace lk::connect {
namespace {

// Without a thread to wait on, the exit comes at once rather than never,
// and the process does not die of the refusal.
TEST(ExitAfter, RefusedTimerThreadEndsTheProcessAtOnce) {
  if (std::string why = test::threadRefusalUnavailable(); !why.empty()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::ThreadRefusal refusal;
        if (refusal.error()) ::_exit(3);
        exitAfter(std::chrono::hours(1), 7);
        ::_exit(4);  // returned: the exit is an hour away, or never
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace lk::connect
