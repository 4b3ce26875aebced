// The shared test helpers: they must be right, or other tests lie.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/net.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace lk::test {
namespace {

using namespace std::chrono_literals;

// run hands the argument vector to the program with no shell parsing it, so "a b; c" arrives as
// $1. env adds variables, status is the exit code, and output and error output are captured apart.
TEST(Subprocess, PipesArgumentsEnvironmentAndExitCode) {
  SubprocessOptions opt;
  opt.env = {"LK_X=set"};
  auto r = Subprocess::run({"sh", "-c", "cat; echo \"$LK_X:$1\" >&2; exit 3", "sh", "a b; c"}, "hello\n", opt);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "set:a b; c\n");  // the argument reached the child as one word, unparsed
}

// A megabyte through cat only finishes if input is written while output is being drained.
TEST(Subprocess, LargeInputAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  auto r = Subprocess::run({"cat"}, big);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), big.size());
}

// readLine returns a line without its line feed and times out when none has come. wait fails on
// timeout while the child runs, and terminate returns 128 plus the signal number.
TEST(Subprocess, ReadLineWaitKillAndTimeouts) {
  Subprocess p;
  ASSERT_FALSE(p.start({"cat"}));
  ASSERT_TRUE(p.write("one\ntwo"));
  auto line = p.readLine(5s);
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "one");
  EXPECT_FALSE(p.readLine(50ms).ok());  // "two" has no line feed yet
  EXPECT_FALSE(p.wait(20ms));
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.terminate(), 128 + SIGTERM);
  EXPECT_FALSE(p.running());
}

TEST(Subprocess, MissingProgramFailsToStart) {
  Subprocess p;
  Error e = p.start({"/nonexistent/program"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.errnoCode(), ENOENT);
}

// The expected text uses realpath because pwd prints the resolved folder, which can differ from
// the path TempDir gives.
TEST(Subprocess, UnsetAndWorkingFolder) {
  TempDir dir;
  setenv("LK_SUPPORT_TEST_VAR", "1", 1);
  SubprocessOptions opt;
  opt.unset = {"LK_SUPPORT_TEST_VAR"};
  opt.cwd = dir.path();
  auto r = Subprocess::run({"sh", "-c", "pwd; echo ${LK_SUPPORT_TEST_VAR:-none}"}, {}, opt);
  unsetenv("LK_SUPPORT_TEST_VAR");
  char real[4096];
  ASSERT_TRUE(realpath(dir.path().c_str(), real));
  EXPECT_EQ(r.out, std::string(real) + "\nnone\n");
}

// A port from freeTcpPort has no listener at first, so waiting times out. It succeeds once a
// socket is bound and listening on loopback.
TEST(Net, FreePortCanBeBoundAndWaitedFor) {
  std::uint16_t port = freeTcpPort();
  EXPECT_NE(port, 0);
  EXPECT_FALSE(waitForTcpPort(port, 30ms));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(waitForTcpPort(port, 2s));
  ::close(fd);
  EXPECT_NE(freeUdpPort(), 0);
}

}  // namespace
}  // namespace lk::test
