// The facade's loop in virtual time: back-off after failed runs, the relay
// phase, restart after a lapsed reservation, Restart's spacing and State.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "lkp2p/facade_fixture.h"

namespace lk::lkp2p::test {
namespace {

// Records the virtual time of every node the loop builds.
struct Builds {
  StepClock& clock;
  bool fail;
  std::mutex mu;
  std::vector<MonoTime> at;

  std::function<Result<core::NodePtr>(const ContextPtr&, const std::string&)> fn() {
    return [this](const ContextPtr& ctx, const std::string& dir) -> Result<core::NodePtr> {
      {
        std::lock_guard lk(mu);
        at.push_back(clock.now());
      }
      if (fail) return Error::New("identity: broken state folder");
      return localNode(ctx, dir);
    };
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return at.size();
  }
  Duration gap(std::size_t i) {
    std::lock_guard lk(mu);
    return at[i] - at[i - 1];
  }
};

TEST(FacadeLoop, FailedRunsBackOffDoublingUpTo160s) {
  ::lk::test::TempDir dir;
  StepClock clock;
  Builds builds{clock, true, {}, {}};
  auto opts = localOptions(&clock);
  opts.newNode = builds.fn();
  NodeFacade f(opts);
  EXPECT_EQ(f.State(), R"({"error":"","state":"off"})");
  ASSERT_TRUE(f.Start(dir.file("p2p")).ok());
  EXPECT_TRUE(f.Start("/elsewhere/p2p").ok());  // later calls do nothing

  const std::vector<int> gaps = {5, 10, 20, 40, 80, 160, 160};
  for (std::size_t i = 0; i < gaps.size(); i++) {
    ASSERT_TRUE(eventually([&] { return builds.count() == i + 1; }));
    ASSERT_TRUE(eventually([&] { return f.State() == R"({"error":"identity: broken state folder","state":"error"})"; }));
    EXPECT_FALSE(f.Restart()) << "no run in progress during a back-off";
    clock.step(std::chrono::seconds(gaps[i]), false);
    ASSERT_TRUE(eventually([&] { return builds.count() == i + 2; }));
    EXPECT_EQ(builds.gap(i + 1), std::chrono::seconds(gaps[i])) << "wait " << i;
  }
  EXPECT_FALSE(std::filesystem::exists("/elsewhere/p2p"));
}

TEST(FacadeLoop, LapsedReservationRestartsTheRunAndRestartIsSpaced) {
  ::lk::test::TempDir dir;
  StepClock clock;
  Builds builds{clock, false, {}, {}};
  std::atomic<int> checks{0};
  std::mutex mu;
  std::vector<bool> script;  // answers of the reservation checks, in order; then false
  auto opts = localOptions(&clock);
  opts.newNode = builds.fn();
  opts.useRelay = [](const core::NodePtr&, const ContextPtr&, const std::string&) { return Error(); };
  opts.reservationActive = [&](const core::NodePtr&, const std::string&) {
    std::lock_guard lk(mu);
    int i = checks.load();
    bool active = i < static_cast<int>(script.size()) && script[static_cast<std::size_t>(i)];
    checks++;
    return active;
  };
  NodeFacade f(opts);
  ASSERT_TRUE(f.Start(dir.file("p2p")).ok());
  ASSERT_TRUE(eventually([&] { return f.State() == R"({"error":"","peers":null,"state":"ready"})"; }))
      << f.State();
  const MonoTime t0 = clock.now();

  // Inactive at 20 and 40 s, active at 60 s (the clock starts afresh),
  // inactive from 80 s: the run ends at the first check more than 300 s
  // later, 400 s.
  script = {false, false, true};
  int seen = 0;
  while (builds.count() == 1) {
    clock.step(20s, false);
    ASSERT_TRUE(eventually([&] { return checks.load() > seen; }));
    seen = checks.load();
    ASSERT_LE(clock.now() - t0, 400s);
    if (clock.now() - t0 == 400s) break;
  }
  EXPECT_EQ(clock.now() - t0, 400s);
  ASSERT_TRUE(eventually([&] { return f.State() == R"({"error":"","state":"starting"})"; })) << f.State();
  clock.step(300ms, false);
  ASSERT_TRUE(eventually([&] { return builds.count() == 2; }));
  EXPECT_EQ(builds.gap(1), 400s + 300ms);
  ASSERT_TRUE(eventually([&] { return f.State().find("\"ready\"") != std::string::npos; }));

  // Restart cancels the run; a second one 10 s later does nothing; 30 s after
  // the first it acts again.
  EXPECT_TRUE(f.Restart());
  ASSERT_TRUE(eventually([&] { return f.State() == R"({"error":"","state":"starting"})"; }));
  clock.step(10s, false);
  ASSERT_TRUE(eventually([&] { return builds.count() == 3 && f.State().find("\"ready\"") != std::string::npos; }));
  EXPECT_FALSE(f.Restart());
  {
    std::lock_guard lk(mu);
    script.assign(100, true);
  }
  clock.step(20s);
  EXPECT_TRUE(f.Restart());
}

TEST(FacadeLoop, RefusedRelayKeepsRelayStateWithDetailAndRetriesAtGrowingGaps) {
  ::lk::test::TempDir dir;
  StepClock clock;
  Builds builds{clock, false, {}, {}};
  std::mutex mu;
  std::vector<MonoTime> tries;
  auto opts = localOptions(&clock);
  opts.newNode = builds.fn();
  opts.useRelay = [&](const core::NodePtr&, const ContextPtr&, const std::string&) {
    std::lock_guard lk(mu);
    tries.push_back(clock.now());
    return Error::New("reserve relay: refused");
  };
  NodeFacade f(opts);
  ASSERT_TRUE(f.Start(dir.file("p2p")).ok());
  ASSERT_TRUE(eventually([&] {
    return f.State() == R"({"error":"relay: reserve relay: refused","peers":null,"state":"relay"})";
  })) << f.State();
  for (int i = 0; i < 40; i++) {  // 800 s of 20 s ticks
    clock.step(20s);
  }
  std::lock_guard lk(mu);
  std::vector<Duration> gaps;
  for (std::size_t i = 1; i < tries.size(); i++) gaps.push_back(tries[i] - tries[i - 1]);
  std::vector<Duration> want = {20s, 40s, 80s, 160s, 160s, 160s, 160s};
  EXPECT_EQ(gaps, want);
  EXPECT_EQ(builds.count(), 1u) << "a run that never got ready never restarts by itself";
}

}  // namespace
}  // namespace lk::lkp2p::test
