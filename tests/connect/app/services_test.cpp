// The owner of the app's services: the order of start, the page on its
// listener, the phone-link receiver, and a stop that leaves no thread behind.
#include "connect/app/services.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "connect/app/watch_app.h"
#include "connect/common/log.h"
#include "connect/login/login_item.h"
#include "connect/shared/app_doubles.h"
#include "connect/watch/conn.h"
#include "support/eventually.h"
#include "support/fakehome.h"
#include "support/net.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

// Pairs and makes the internal forward as the real facade does, and holds a
// peer's ConnectInternal until the test lets it go.
class PairingFacade : public test::ScriptedFacade {
 public:
  Result<int> ConnectInternal(const std::string& code) override {
    const std::string peer = PeerOf(code);
    std::unique_lock lk(mu);
    entered.insert(peer);
    cv.notify_all();
    cv.wait(lk, [&] { return held.count(peer) == 0; });
    if (offline.count(peer)) return Error::New("offline");
    paired.insert(peer);
    forwards.insert("lki-" + peer);
    return forwardPort;
  }
  void Disconnect(const std::string& peer) override {
    test::ScriptedFacade::Disconnect(peer);
    std::lock_guard lk(mu);
    forwards.erase("lki-" + peer);
  }
  bool waitEntered(const std::string& peer) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered.count(peer) > 0; });
  }
  void release() {
    std::lock_guard lk(mu);
    held.clear();
    cv.notify_all();
  }

  std::condition_variable cv;
  std::set<std::string> held, entered, offline, forwards;  // under mu
};

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    setAutostartFunction([](bool) { return Error(); });
    ASSERT_TRUE(logOpen(dir_.file("connect.log")));
  }
  void TearDown() override {
    autostartReset();
    setAutostartFunction({});
    logClose();
  }

  ServicesConfig config() {
    ServicesConfig c;
    c.dataDir = dir_.path();
    c.facade = facade_;
    c.servers = &servers_;
    c.computerName = [] { return std::string("Test PC"); };
    c.openBrowser = [this](const std::string& u) { opened_(u); };
    c.showPanel = [this](const std::string& u) { shown_(u); };
    c.quit = [this] { ++quits_; };
    c.listenerEnded = [this] { ++listenerEnded_; };
    return c;
  }
  void note(const std::string& what) {
    std::lock_guard lk(mu_);
    events_.push_back(what);
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::string logText() { return test::readAll(dir_.file("connect.log")); }

  test::TempDir dir_;
  std::shared_ptr<test::ScriptedFacade> facade_ = std::make_shared<test::ScriptedFacade>();
  ServerList servers_;
  test::Recorder opened_, shown_;
  std::atomic<int> quits_{0}, listenerEnded_{0};
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(Services, StartInOrderServeAndStopEverything) {
  auto svc = std::make_unique<AppServices>(config());
  for (const char* name : {"update", "backup", "descriptions"}) {
    svc->addLoop({name, [this, name] { note(std::string("start ") + name); },
                  [this, name] { note(std::string("stop ") + name); }});
  }
  auto listener = LocalServer::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const int port = (*listener)->port();
  svc->start(std::move(*listener), [this] { note("channel"); });
  EXPECT_EQ(events(), (std::vector<std::string>{"channel", "start update", "start backup", "start descriptions"}));
  EXPECT_NE(logText().find(" 小幫手 2026.11.09-370 啟動\n"), std::string::npos);
  ASSERT_TRUE(facade_->receiver);

  // The page answers on the listener (the gate wants the app's own host).
  auto answer = [&] {
    PageRequest r;
    r.target = "/api/list";
    r.host = kLocalHost;
    return svc->page().handle(r);
  };
  EXPECT_EQ(answer().status, 200);
  EXPECT_TRUE(test::waitForTcpPort(static_cast<std::uint16_t>(port), 2s));

  // A delayed task runs; one still waiting at the stop never does.
  std::atomic<int> ran{0};
  EXPECT_FALSE(svc->after(10ms, [&] { ++ran; }));
  EXPECT_FALSE(svc->after(1h, [&] { ran += 100; }));
  for (int i = 0; i < 200 && ran == 0; ++i) std::this_thread::sleep_for(5ms);

  svc->stop();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"channel", "start update", "start backup", "start descriptions",
                                                "stop descriptions", "stop backup", "stop update"}));
  EXPECT_EQ(listenerEnded_, 0);  // a stop is not a listener that failed
  EXPECT_FALSE(test::waitForTcpPort(static_cast<std::uint16_t>(port), 100ms));
  // The facade may keep the receiver; after the stop it refuses.
  std::string k = svc->linkSecret().current();
  EXPECT_EQ(facade_->receiver->Receive(k, "larkspan://invite?i=a&u=http://127.0.0.1:1/"), "badLink");
  svc.reset();
}

// The backup and description loops it builds wait on its clock with their
// first waits, and its stop ends those waits and joins both threads.
TEST_F(Services, BuildsTheLoopsOnItsClockAndJoinsThem) {
  FakeClock clock;
  ServicesConfig c = config();
  c.clock = &clock;
  c.loopTimes.backupFirst = 1h;
  c.loopTimes.aiFirst = 2h;
  AppServices svc(std::move(c));
  svc.addLoop({"backup", [&] { svc.backupLoop().start(); }, [&] { svc.backupLoop().stop(); }});
  svc.addLoop({"descriptions", [&] { svc.aiLoop().start(); }, [&] { svc.aiLoop().stop(); }});
  svc.start(nullptr);
  ASSERT_TRUE(clock.waitForSleepers(2));
  svc.stop();  // returns: both waits end at once
}

TEST_F(Services, FailingFacadeIsLoggedAndStartGoesOn) {
  facade_->startErr = Error::New("boom");
  AppServices svc(config());
  bool loop = false;
  svc.addLoop({"x", [&] { loop = true; }, {}});
  svc.start(nullptr);
  EXPECT_TRUE(loop);
  std::string log = logText();
  EXPECT_NE(log.find(" 點對點無法啟動：boom\n"), std::string::npos) << log;
  EXPECT_LT(log.find("點對點無法啟動"), log.find("小幫手"));
}

TEST_F(Services, RemovingAPairedServerDropsItsRouteAndPeer) {
  AppServices svc(config());
  std::vector<std::string> dropped;
  svc.routes().dropRoute = [&](const std::string& peer) { dropped.push_back(peer); };
  svc.start(nullptr);
  server paired{"s1", "One", "http://10.0.0.1/", "TC", "peer-TC", std::nullopt};
  server lan{"s2", "Two", "http://10.0.0.2/", "", "", std::nullopt};
  svc.servers().add(paired);
  svc.servers().add(lan);

  PageRequest r{"POST", "/api/remove", kLocalHost, true, R"({"id":"s1"})"};
  EXPECT_EQ(svc.page().handle(r).body, "{\"ok\":true}\n");
  r.body = R"({"id":"s2"})";
  svc.page().handle(r);
  svc.stop();  // joins the disconnect task
  EXPECT_EQ(dropped, std::vector<std::string>{"peer-TC"});
  EXPECT_EQ(facade_->disconnected, std::vector<std::string>{"peer-TC"});
  EXPECT_TRUE(svc.servers().list().empty());

  // The quit route asks the owner's quit and nothing else.
  PageRequest q{"POST", "/api/quit", kLocalHost, true, "{}"};
  EXPECT_EQ(svc.page().handle(q).body, "{\"ok\":true}\n");
  EXPECT_EQ(quits_, 1);
}

// A connection-check pass works on the list as it was when the pass began,
// and one server that does not answer holds it up for long. A server removed
// meanwhile must not be paired, forwarded or routed again, also when the
// removal comes while the pass is pairing it.
TEST_F(Services, ServerRemovedDuringAPassIsNotPairedAgain) {
  test::FakeHome home;  // what the second server's forward leads to
  ASSERT_FALSE(home.started()) << home.started().message();
  struct Case {
    const char* name;
    const char* held;  // whose ConnectInternal waits until the removal is done
  } cases[] = {
      {"removed while the pass waits on the first server", "peer-T1"},
      {"removed while the pass pairs it", "peer-T2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dataDir;
    ServerList list;
    auto facade = std::make_shared<PairingFacade>();
    facade->forwardPort = home.port();  // the front proxy is the forward itself here
    facade->offline = {"peer-T1"};
    facade->held = {c.held};
    ServicesConfig cfg = config();
    cfg.dataDir = dataDir.path();
    cfg.facade = facade;
    cfg.servers = &list;
    AppServices svc(std::move(cfg));
    std::mutex routesMu;
    std::set<std::string> routes;
    svc.routes().routeFor = [&](const server& rec, int port) -> Result<int> {
      std::lock_guard lk(routesMu);
      routes.insert(rec.Peer);
      return port;
    };
    svc.routes().dropRoute = [&](const std::string& peer) {
      std::lock_guard lk(routesMu);
      routes.erase(peer);
    };
    svc.start(nullptr);
    list.add(server{"s1", "One", "http://127.0.0.1:1/", "T1", "peer-T1", std::nullopt});
    list.add(server{"s2", "Two", "http://127.0.0.1:1/", "T2", "peer-T2", std::nullopt});

    FakeClock clock;
    WatchDeps deps = appWatchDeps(list, *facade);
    deps.clock = &clock;
    ConnCheck check(std::move(deps));
    check.start();
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(facade->waitEntered(c.held));
    PageRequest r{"POST", "/api/remove", kLocalHost, true, R"({"id":"s2"})"};
    EXPECT_EQ(svc.page().handle(r).body, "{\"ok\":true}\n");
    // The removal's own clean-up has run before the pairing it races with.
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lk(facade->mu);
      return !facade->disconnected.empty();
    }));
    facade->release();
    ASSERT_TRUE(clock.waitForSleepers(1, std::chrono::seconds(60)));  // the pass has ended
    check.stop();
    svc.stop();

    EXPECT_EQ(check.connGet("s1"), "down");
    std::lock_guard lk(facade->mu);
    EXPECT_EQ(facade->paired.count("peer-T2"), 0u);
    EXPECT_EQ(facade->forwards.count("lki-peer-T2"), 0u);
    std::lock_guard rlk(routesMu);
    EXPECT_EQ(routes.count("peer-T2"), 0u);
  }
}

}  // namespace
}  // namespace lk::connect
