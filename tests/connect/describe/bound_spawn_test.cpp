// Children of the description engines end with the app, and only then: the
// parent-death signal follows the thread that forked a child, so a child
// started on a thread that ends at once must keep running.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "connect/describe/child.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

TEST(BoundChild, OutlivesTheThreadThatStartedIt) {
  Child child;
  Error started;
  std::thread([&] { started = child.start({"/bin/sleep", "30"}); }).join();
  ASSERT_FALSE(started) << started.message();
  EXPECT_FALSE(child.waitExit(1s)) << "status " << child.exitStatus().value_or(-1);
  child.kill();
  EXPECT_EQ(child.exitStatus(), std::optional<int>(128 + SIGKILL));
}

TEST(BoundChild, StreamsAndFolderAndAProgramThatCannotRun) {
  Child child;
  ChildOptions opt;
  opt.pipeIn = true;
  opt.pipeOut = true;
  opt.cwd = "/proc";
  ASSERT_FALSE(child.start({"/bin/sh", "-c", "read line; echo \"$line $(pwd)\"; echo gone >&2"}, opt));
  ASSERT_FALSE(child.writeAll("hello\n"));
  std::string line;
  ASSERT_EQ(child.readLine(line, 1024, 10s), Child::LineStatus::Line);
  EXPECT_EQ(line, "hello /proc");
  EXPECT_TRUE(child.waitExit(10s));
  EXPECT_EQ(child.exitStatus(), std::optional<int>(0));

  Child missing;
  Error e = missing.start({"/nonexistent/program"});
  EXPECT_NE(e.message().find("fork/exec /nonexistent/program: "), std::string::npos) << e.message();
  EXPECT_TRUE(missing.exited());
}

}  // namespace
}  // namespace lk::connect
