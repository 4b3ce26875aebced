// Threads the system refuses, met by the forwarding tasks: each way of
// starting one reports the refusal and is usable again afterwards, and a
// forwarded connection that cannot get its thread is closed while the
// forward goes on serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "forward/fixture.h"
#include "support/thread_refusal.h"

namespace lk::forward::test {
namespace {

using namespace std::chrono_literals;

struct Starter {
  const char* name;
  // Starts one thing that runs on a thread of its own, bumping `ran` once it
  // runs; returns what the start reported. Done: everything it started ended.
  std::function<Error(std::atomic<int>& ran)> start;
};

const Starter kStarters[] = {
    {"TaskGroup",
     [](std::atomic<int>& ran) {
       TaskGroup g;
       Error e = g.spawn([&] { ++ran; });
       g.wait();
       return e;
     }},
    {"ScopedThread",
     [](std::atomic<int>& ran) {
       ScopedThread t([&] { ++ran; });
       return t.startError();
     }},
    {"Ticker",
     [](std::atomic<int>& ran) {
       auto ctx = Context::withCancel(Context::background());
       Ticker t(realClock(), 1ms, ctx, [&] {
         ++ran;
         return true;  // one tick, then the ticker ends
       });
       if (!t.startError()) ctx->waitDone();
       return t.startError();
     }},
};

TEST(RefusedThread, EveryStartReportsItAndWorksAgainAfter) {
  if (std::string why = lk::test::threadRefusalUnavailable(); !why.empty()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Starter& s : kStarters) {
    SCOPED_TRACE(s.name);
    EXPECT_EXIT(lk::test::exitWithResult([&]() -> std::string {
                  std::atomic<int> ran{0};
                  {
                    lk::test::ThreadRefusal refusal;
                    if (refusal.error()) return "refusal: " + refusal.error().message();
                    Error e = s.start(ran);
                    if (!e) return "a refused thread was reported as started";
                    if (e.errnoCode() != EAGAIN) return "not the system's refusal: " + e.message();
                    if (ran != 0) return "the refused work ran";
                  }
                  if (Error e = s.start(ran)) return "once threads are allowed: " + e.message();
                  if (ran != 1) return "the work did not run once threads were allowed";
                  return "";
                }),
                ::testing::ExitedWithCode(0), "");
  }
}

// Connects to 127.0.0.1:port, sends bytes, half-closes and reads until the
// other side closes; false (and why) when nothing closes within 10 s.
bool exchange(std::uint16_t port, const std::string& bytes, std::string& got, std::string& why) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = "connect: " + std::string(std::strerror(errno));
  } else {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      closed = n == 0 || errno == ECONNRESET;
      if (!closed) why = "no end within 10 s: " + std::string(std::strerror(errno));
      break;
    }
  }
  ::close(fd);
  return closed;
}

// A forwarded connection that gets no thread is closed without a byte; the
// forward serves the next one once threads are allowed again.
TEST(RefusedThread, TcpForwardClosesTheConnectionAndServesTheNext) {
  if (std::string why = lk::test::threadRefusalUnavailable(); !why.empty()) GTEST_SKIP() << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lk::test::exitWithResult([]() -> std::string {
                Net n;
                TcpEcho echo;
                n.b.writeRules({{"echo", "tcp", echo.addr(), {n.a.id()}}});
                n.a.start();
                n.b.start();
                if (!n.a.m || !n.b.m) return "managers did not start";
                std::uint16_t port = n.a.forward("fwd", "tcp", n.b, "echo");
                std::string got, why;
                {
                  lk::test::ThreadRefusal refusal;
                  if (refusal.error()) return "refusal: " + refusal.error().message();
                  if (!exchange(port, "lost", got, why)) return "refused connection: " + why;
                  if (!got.empty()) return "the refused connection carried \"" + got + "\"";
                }
                if (!exchange(port, "ping", got, why)) return "next connection: " + why;
                if (got != "ping") return "the next connection carried \"" + got + "\", not \"ping\"";
                if (echo.accepted != 1) return "the target saw " + std::to_string(echo.accepted.load()) + " connections";
                return "";
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lk::forward::test
