// Threads the system refuses, met by the forwarding tasks: each way of
// starting one reports the refusal and is usable again afterwards, and a
// forwarded connection that cannot get its thread is closed while the
// forward goes on serving.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "forward/fixture.h"
#include "support/net.h"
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
  for (const Starter& s : kStarters) {
    SCOPED_TRACE(s.name);
    LK_EXPECT_SCENARIO_WITH_REFUSALS([&]() -> std::string {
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
    });
  }
}

TEST(RefusedThread, TcpForwardClosesTheConnectionAndServesTheNext) {
  LK_EXPECT_SCENARIO_WITH_REFUSALS([]() -> std::string {
    Net n;
    TcpEcho echo;
    n.b.writeRules({{"echo", "tcp", echo.addr(), {n.a.id()}}});
    n.a.start();
    n.b.start();
    if (!n.a.m || !n.b.m) return "managers did not start";
    std::uint16_t port = n.a.forward("fwd", "tcp", n.b, "echo");
    {
      lk::test::ThreadRefusal refusal;
      if (refusal.error()) return "refusal: " + refusal.error().message();
      auto lost = lk::test::tcpExchangeToEnd(port, "lost", true);
      if (!lost.closed) return "refused connection: " + lost.why;
      if (!lost.got.empty()) return "the refused connection carried \"" + lost.got + "\"";
    }
    auto next = lk::test::tcpExchangeToEnd(port, "ping", true);
    if (!next.closed) return "next connection: " + next.why;
    if (next.got != "ping") return "the next connection carried \"" + next.got + "\", not \"ping\"";
    if (echo.accepted != 1) return "the target saw " + std::to_string(echo.accepted.load()) + " connections";
    return "";
  });
}

}  // namespace
}  // namespace lk::forward::test
