// The facade's loop in virtual time: back-off after failed runs, the relay
// phase, restart after a lapsed reservation, Restart's spacing and State.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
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

  std::function<Result<core::NodePtr>(const ContextPtr&, const std::string&, std::shared_ptr<core::AnsweredPeers>)>
  fn() {
    return [this](const ContextPtr& ctx, const std::string& dir,
                  std::shared_ptr<core::AnsweredPeers> answered) -> Result<core::NodePtr> {
      {
        std::lock_guard lk(mu);
        at.push_back(clock.now());
      }
      if (fail) return Error::New("identity: broken state folder");
      return localNode(ctx, dir, std::move(answered));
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

// Dial attempts that reach a UDP port where nobody answers: the Initial
// packets of one QUIC dial all carry the connection ID that dial chose.
class DialCounter {
 public:
  explicit DialCounter(std::uint16_t port) {
    EXPECT_TRUE(eventually([&] {  // the port's last owner has just let it go
      auto s = forward::UdpSocket::listen("127.0.0.1:" + std::to_string(port));
      if (s.ok()) sock_ = *s;
      return s.ok();
    }));
    if (sock_) th_ = std::thread([this] { run(); });
  }
  ~DialCounter() { stop(); }
  void stop() {
    if (!sock_) return;
    stopping_ = true;
    sock_->wake();
    th_.join();
    sock_.reset();
  }
  std::size_t attempts() {
    std::lock_guard lk(mu_);
    return ids_.size();
  }

 private:
  void run() {
    std::vector<char> buf(2048);
    while (!stopping_) {
      auto n = sock_->recvFrom(buf.data(), buf.size(), nullptr, 100ms);
      if (!n.ok()) {
        if (n.error().Is(forward::errIOTimeout())) continue;
        return;
      }
      // Long header: form bit, 4 version bytes, then the destination ID's length and bytes.
      if (*n < 6 || !(buf[0] & 0x80)) continue;
      std::size_t len = static_cast<unsigned char>(buf[5]);
      if (6 + len > *n) continue;
      std::lock_guard lk(mu_);
      ids_.insert(std::string(buf.data() + 6, len));
    }
  }
  std::shared_ptr<forward::UdpSocket> sock_;
  std::atomic<bool> stopping_{false};
  std::thread th_;
  std::mutex mu_;
  std::set<std::string> ids_;
};

// A home server that answered before the node was rebuilt keeps the 5 s
// reconnect pace while it is unreachable, and is reached at the first pass
// after it is back; only pairings that never answered back off.
TEST(FacadeLoop, PeerThatAnsweredKeepsTheReconnectPaceAcrossARestart) {
  ::lk::test::TempDir dir, homeDir;
  StepClock nodeClock;  // the reconnect and refresh loops of the facade's nodes
  const std::uint16_t homePort = ::lk::test::freeUdpPort();
  ContextPtr homeCtx;
  core::NodePtr home;
  auto homeUp = [&] {
    p2p::HostTuning tuning = core::peerHostTuning();
    tuning.portMapping = false;
    homeCtx = Context::withCancel(Context::background());
    auto n = core::NewNode(homeCtx, homeDir.path(), {}, p2p::HostOptions{"127.0.0.1", homePort, nullptr, true}, {},
                           tuning);
    ASSERT_TRUE(n.ok()) << n.error().message();
    home = *n;
  };
  auto homeDown = [&] {
    homeCtx->cancel();
    (void)home->Close();
    home.reset();
  };
  homeUp();
  const std::string homeID = home->selfID().toString();
  const std::string code = *home->Code();

  std::mutex mu;
  std::vector<std::shared_ptr<core::AnsweredPeers>> handed;  // to each node built
  auto opts = localOptions();
  core::NodeOptions no;
  no.clock = &nodeClock;
  no.timings.reconnectDialTimeout = 1s;
  // The app's builder: it is the one that must give each node the facade's memory.
  opts.newNode = [&, build = localBuilder(no)](const ContextPtr& ctx, const std::string& d,
                                                std::shared_ptr<core::AnsweredPeers> answered) {
    {
      std::lock_guard lk(mu);
      handed.push_back(answered);
    }
    return build(ctx, d, std::move(answered));
  };
  auto builds = [&] {
    std::lock_guard lk(mu);
    return handed.size();
  };
  NodeFacade f(opts);
  ASSERT_TRUE(f.Start(dir.file("p2p")).ok());
  auto connected = [&] { return f.State().find("\"connected\":true") != std::string::npos; };
  ASSERT_TRUE(f.ConnectInternal(code).ok());  // pairs; the pairing dial reaches the server
  ASSERT_TRUE(eventually(connected)) << f.State();
  nodeClock.step(5s, true, 2);  // a reconnect pass sees it connected
  ASSERT_TRUE(handed[0]->contains(homeID));

  homeDown();
  DialCounter dials(homePort);
  ASSERT_TRUE(f.Restart());
  ASSERT_TRUE(eventually([&] { return builds() == 2; }));
  EXPECT_TRUE(handed[1] == handed[0]) << "one memory for the facade's life";
  ASSERT_TRUE(nodeClock.fake().waitForSleepers(2));  // the new node's first pass has dialled
  ASSERT_TRUE(eventually([&] { return dials.attempts() >= 1; }));
  for (int pass = 1; pass <= 4; pass++) {
    const std::size_t before = dials.attempts();
    nodeClock.step(5s, true, 2);
    EXPECT_TRUE(eventually([&] { return dials.attempts() > before; }, 2s)) << "no dial " << 5 * pass << " s after the restart";
  }

  dials.stop();
  homeUp();
  nodeClock.step(5s, true, 2);
  EXPECT_TRUE(eventually(connected, 5s)) << "not reached at the first pass after it was back: " << f.State();
  homeDown();
}

}  // namespace
}  // namespace lk::lkp2p::test
