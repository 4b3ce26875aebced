// The connection, network and relay watches in virtual time, with doubles for
// the server list, the facade and the description state.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "connect/watch/away.h"
#include "connect/watch/conn.h"
#include "connect/watch/net.h"
#include "connect/watch/relay.h"
#include "support/eventually.h"
#include "support/step_clock.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

using lk::test::eventually;
using lk::test::StepClock;

// The app as the watches see it.
struct App {
  // Guards every field below. Each double in deps() locks it, and tests read fields through get(),
  // which locks it as well.
  std::mutex mu;
  std::vector<server> list;
  std::vector<std::string> lines, reconnects;
  std::map<std::string, std::string> ai;  // id -> description state
  std::set<std::string> down;             // srvBase fails for these IDs
  std::set<std::string> atHome;           // helloID answers yes for these IDs
  // key is what netKey returns. A test swaps it to look like a network change. state is the JSON
  // text that d.state returns, and the relay test replaces it with peer lists.
  std::string key = "192.168.1.20", state = "{}";
  // kicks counts aiKick calls. The NetWatch test counts its own wakes in a local.
  int kicks = 0, wakes = 0;
  StepClock clock;

  WatchDeps deps() {
    WatchDeps d;
    d.servers = [this] {
      std::lock_guard l(mu);
      return list;
    };
    // Server IDs in down fail with "offline"; any other server yields its Base.
    d.srvBase = [this](const server& s) -> Result<std::string> {
      std::lock_guard l(mu);
      if (down.count(s.ID)) return Error::New("offline");
      return s.Base;
    };
    d.reconnect = [this](const std::string& p) {
      std::lock_guard l(mu);
      // Stamps each redial as peer@seconds of virtual time, e.g. "peer-a@45", so tests can check
      // when it happened.
      reconnects.push_back(p + "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                         clock.now().time_since_epoch()).count()));
    };
    d.state = [this] {
      std::lock_guard l(mu);
      return state;
    };
    // An ID with no entry reads as "idle".
    d.aiState = [this](std::string_view id) {
      std::lock_guard l(mu);
      auto it = ai.find(std::string(id));
      return it == ai.end() ? std::string("idle") : it->second;
    };
    // Answers only by server ID; the first argument is ignored.
    d.helloID = [this](const std::string&, const server& s) {
      std::lock_guard l(mu);
      return atHome.count(s.ID) > 0;
    };
    d.aiKick = [this] {
      std::lock_guard l(mu);
      kicks++;
    };
    d.netKey = [this] {
      std::lock_guard l(mu);
      return key;
    };
    // Reads the same virtual clock, so a single large step reads as that much time having passed.
    d.sleepCountingNow = [this] { return clock.now(); };
    d.log = [this](const std::string& line) {
      std::lock_guard l(mu);
      lines.push_back(line);
    };
    d.clock = &clock;
    return d;
  }
  void add(const std::string& id, const std::string& peer) {
    server s;
    s.ID = id;
    s.Name = "Name " + id;
    s.Base = "http://" + id + "/";
    s.Peer = peer;
    std::lock_guard l(mu);
    list.push_back(s);
  }
  // Virtual seconds since the epoch, the same unit as the reconnect stamps.
  long secs() { return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count(); }
  template <class T>
  T get(T App::*m) {
    std::lock_guard l(mu);
    return this->*m;
  }
};

// Before the first pass "a" has no word yet. After 2 s, "b" (its srvBase fails) reads "down" and
// "a" reads "ok". A server added later stays "" until wake() forces a pass.
TEST(ConnCheck, MarksServersAndANewServerGetsItsWordAtTheNextPass) {
  App app;
  app.add("a", "peer-a");
  app.add("b", "");
  app.down.insert("b");
  ConnCheck check(app.deps());
  check.start();
  EXPECT_EQ(check.connGet("a"), "");
  app.clock.step(2s);
  EXPECT_TRUE(eventually([&] { return check.connGet("b") == "down"; }));
  EXPECT_EQ(check.connGet("a"), "ok");

  app.add("c", "");
  EXPECT_EQ(check.connGet("c"), "");
  check.wake();
  EXPECT_TRUE(eventually([&] { return check.connGet("c") == "ok"; }));
}

// Only servers with a peer ("a", "c", "d") are redialled, so "b" is absent from reconnects. Of the
// away servers, "b" does not answer at home and "c" does, so "c" is the one named.
TEST(NetWatch, SleepAndAddressChangeResetOnceAndRecheckAwayServers15sLater) {
  App app;
  app.add("a", "peer-a");
  app.add("b", "");
  app.add("c", "peer-c");
  app.add("d", "peer-d");
  app.ai = {{"b", "away"}, {"c", "away"}, {"d", "away"}};
  app.atHome = {"c", "d"};
  int wakes = 0;
  NetWatch watch(app.deps(), [&] { wakes++; });
  watch.start();

  // The key is unchanged and no gap looks like sleep, so nothing is logged.
  app.clock.step(5s);  // nothing changed
  EXPECT_TRUE(app.get(&App::lines).empty());

  // Ten minutes asleep, and a new network on waking: both lines, one reset.
  {
    std::lock_guard l(app.mu);
    app.key = "10.0.0.7,fd00::7";
  }
  app.clock.step(10min);
  ASSERT_TRUE(eventually([&] { return app.get(&App::lines).size() == 2; }));
  EXPECT_EQ(app.get(&App::lines)[0], "電腦睡醒了（睡了約 10m0s），重新連線");
  EXPECT_EQ(app.get(&App::lines)[1], "網路換了：192.168.1.20 → 10.0.0.7,fd00::7");
  // One reset, so all three redials carry the same second.
  const long at = app.secs();
  EXPECT_EQ(app.get(&App::reconnects),
            (std::vector<std::string>{"peer-a@" + std::to_string(at), "peer-c@" + std::to_string(at),
                                      "peer-d@" + std::to_string(at)}));
  EXPECT_EQ(wakes, 1);

  // 15 s later: the first away server that answers at home, and one kick.
  EXPECT_EQ(app.get(&App::kicks), 0);
  // Ten seconds after the reset there is still no kick; the next 5 s reach the 15 s mark.
  app.clock.step(10s, true, 2);
  EXPECT_EQ(app.get(&App::kicks), 0);
  app.clock.step(5s);
  ASSERT_TRUE(eventually([&] { return app.get(&App::kicks) == 1; }));
  EXPECT_EQ(app.get(&App::lines).back(), "回到家裡網路了（Name c），AI 描述接著寫");
  EXPECT_EQ(app.get(&App::lines).size(), 3u);
}

TEST(NetWatch, KeyLeavesOutLoopbackAndLinkLocal) {
  // Reads the real machine's addresses, so the test only checks what must be absent.
  std::string key = netKey();
  for (const char* bad : {"127.0.0.1", "::1", "169.254.", "fe80:"}) EXPECT_EQ(key.find(bad), std::string::npos) << key;
}

// Expected redials follow the gaps 30, 120, 300, 600 and 900 s after the first relayed pass at 15
// s, giving 45, 165, 465, 1065 and 1965. The next one, 2865, is past the 1980 s that 132 steps
// cover, so five are expected. The second line's 2m30s is 165 - 15 = 150 s on the relay.
// "stranger" is not in the server list and is never redialled.
TEST(RelayWatch, RedialsOnItsScheduleAndStartsOverAfterADirectPass) {
  App app;
  app.add("a", "peer-a");
  app.state = R"({"error":"","peers":[{"connected":true,"id":"peer-a","transport":"relay"},)"
              R"({"connected":true,"id":"stranger","transport":"relay"}],"state":"ready"})";
  RelayWatch watch(app.deps());
  watch.start();
  const long t0 = app.secs();
  // 33 minutes of passes.
  for (int i = 0; i < 132; ++i) app.clock.step(15s);
  std::vector<std::string> want;
  for (long at : {15 + 30, 45 + 120, 165 + 300, 465 + 600, 1065 + 900, 1965 + 900}) {
    if (at <= 132 * 15) want.push_back("peer-a@" + std::to_string(t0 + at));
  }
  EXPECT_EQ(app.get(&App::reconnects), want);
  EXPECT_EQ(app.get(&App::lines)[0], "點對點走中繼站已 30s（Name a），重新撥試試直連");
  EXPECT_EQ(app.get(&App::lines)[1], "點對點走中繼站已 2m30s（Name a），重新撥試試直連");

  // One direct pass, then the relay again: 30 s from there.
  {
    std::lock_guard l(app.mu);
    app.state = R"({"peers":[{"connected":true,"id":"peer-a","transport":"direct QUIC"}]})";
    app.reconnects.clear();
  }
  app.clock.step(15s);
  {
    std::lock_guard l(app.mu);
    app.state = R"({"peers":[{"connected":true,"id":"peer-a","transport":"relay"}]})";
  }
  // back is the first relayed pass after the direct one. Four 15 s steps pass back + 30, so
  // exactly one redial is due.
  const long back = app.secs() + 15;
  for (int i = 0; i < 4; ++i) app.clock.step(15s);
  EXPECT_EQ(app.get(&App::reconnects), (std::vector<std::string>{"peer-a@" + std::to_string(back + 30)}));
}

// "a" answers at home but is idle, and "b" is away but does not answer, so only "c" counts: one
// kick and one line. With nobody at home, a second pass adds no kick.
TEST(AwayRecheck, OnlyTheFirstAwayServerAtHomeWakesDescriptions) {
  App app;
  app.add("a", "");
  app.add("b", "");
  app.add("c", "");
  app.ai = {{"a", "idle"}, {"b", "away"}, {"c", "away"}};
  app.atHome = {"a", "c"};
  awayRecheck(app.deps());
  EXPECT_EQ(app.kicks, 1);
  EXPECT_EQ(app.lines, (std::vector<std::string>{"回到家裡網路了（Name c），AI 描述接著寫"}));
  app.atHome.clear();
  awayRecheck(app.deps());
  EXPECT_EQ(app.kicks, 1);
}

}  // namespace
}  // namespace lk::connect
