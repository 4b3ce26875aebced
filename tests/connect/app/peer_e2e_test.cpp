// The peer-link road end to end: the built LarkspanConnect (shared/app_process.h)
// with a home server's node (fakepeer) in front of the fake home server, and
// a phone node handing the app an invite over the link protocol.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connect/app/fake_peer.h"
#include "connect/route/proxy.h"
#include "connect/shared/app_process.h"
#include "support/eventually.h"
#include "support/fakehome.h"
#include "support/net.h"
#include "support/temp_dir.h"

namespace lk::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class AppPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(appPortAnswers()) << "port 8890 is in use by another program; these tests need it free";
    ASSERT_TRUE(home_.started().ok()) << home_.started().message();
    home_.setHello({{"id", "home-p"}, {"name", "Peer Home"}});
    data_ = dir_.path() + "/data";
  }
  void TearDown() override {
    if (app_ && app_->pid() > 0 && app_->running()) app_->terminate(3s);
  }
  void startApp() {
    SubprocessOptions o = appOptions(data_);
    o.pipeStderr = true;
    app_ = std::make_unique<Subprocess>();
    ASSERT_TRUE(app_->start({kAppProgram}, o).ok());
    ASSERT_TRUE(waitForTcpPort(kAppPort, 10s)) << "the app did not listen on 8890";
  }
  // Quits the app; what its headless shell reported.
  std::string quitApp() {
    EXPECT_EQ(appRequest("POST", "/api/quit", "{}").status, 200);
    EXPECT_EQ(app_->wait(5s), std::optional<int>(0));
    return app_->readStderr(2s);
  }
  Json list() { return appRequest("GET", "/api/list", "", false).json(); }
  std::string logText() const { return readAll(data_ + "/connect.log"); }

  TempDir dir_;
  FakeHome home_;
  std::string data_;
  std::unique_ptr<Subprocess> app_;
};

TEST_F(AppPeer, JoinOverThePeerLinkPairsBothWaysAndSurvivesARestart) {
  auto server = FakePeer::home(home_.port(), home_.base() + "/", "home-p");
  ASSERT_TRUE(server->ok());
  startApp();

  const std::string invite = server->ask("invite").value("link", "");
  ASSERT_EQ(queryMember(invite, "tc"), server->code) << invite;
  Json joined = appRequest("POST", "/api/join", Json{{"link", invite}}.dump()).json();
  ASSERT_TRUE(joined.contains("url")) << joined.dump() << "\n" << logText();

  // The app presented its own code with the invite's secret, and the server
  // paired it and opened its service to it.
  Json requests = server->ask("requests")["invites"];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["secret"], queryMember(invite, "i"));
  Json allowed = server->ask("allowed")["peers"];
  ASSERT_EQ(allowed.size(), 1u);
  const std::string appPeer = allowed[0];

  // The record keeps the pairing code and the peer; the node keeps the server.
  Json saved = Json::parse(readAll(data_ + "/servers.json"), nullptr, false);
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0]["id"], "home-p");
  EXPECT_EQ(saved[0]["name"], "Peer Home");
  EXPECT_EQ(saved[0]["code"], server->code);
  EXPECT_EQ(saved[0]["peer"], server->peer);
  EXPECT_NE(readAll(data_ + "/p2p/peers.json").find(server->peer), std::string::npos);
  Json l = list();
  ASSERT_EQ(l["servers"].size(), 1u);
  EXPECT_EQ(l["servers"][0]["peer"], server->peer);
  EXPECT_NE(logText().find(" 加入 Peer Home\n"), std::string::npos) << logText();
  // The computer is the one the server allowed.
  ASSERT_TRUE(l["state"]["peers"].is_array()) << l.dump();
  EXPECT_EQ(l["state"]["peers"][0]["id"], server->peer);
  EXPECT_NE(appPeer, server->peer);

  // A restart keeps the list and the pairing.
  quitApp();
  startApp();
  Json again = list();
  for (int i = 0; i < 100 && !again["state"]["peers"].is_array(); ++i) {  // the node starts anew
    std::this_thread::sleep_for(100ms);
    again = list();
  }
  ASSERT_EQ(again["servers"].size(), 1u);
  EXPECT_EQ(again["servers"][0]["id"], "home-p");
  EXPECT_EQ(again["state"]["peers"][0]["id"], server->peer);
  quitApp();
}

// The server is away: neither the invite's LAN address nor the one it
// reports answers, so the page can only come over the peer link.
TEST_F(AppPeer, MainRoadThroughTheBrowserRouteOverThePeerLink) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(freeTcpPort());
  home_.setHello({{"lan", closed}});
  home_.script("/", FakeReply(200, "<h1>Peer Home page</h1>").header("Content-Type", "text/html"));
  auto server = FakePeer::home(home_.port(), closed + "/", "home-p");
  ASSERT_TRUE(server->ok());
  startApp();

  const std::string invite = server->ask("invite").value("link", "");
  Json joined = appRequest("POST", "/api/join", Json{{"link", invite}}.dump()).json();
  ASSERT_TRUE(joined.contains("url")) << joined.dump() << "\n" << logText();
  const std::string url = joined["url"];
  char host[64];
  std::snprintf(host, sizeof host, "http://lk-%08x.localhost:", [&] {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : server->peer) h = (h ^ c) * 16777619u;
    return h;
  }());
  ASSERT_EQ(url.rfind(host, 0), 0u) << url;
  EXPECT_NE(url.find("/#i=" + queryMember(invite, "i") + "&dn="), std::string::npos) << url;
  const std::string address = url.substr(0, url.find('#'));

  AppReply page = browse(address, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>Peer Home page</h1>");
  Json l = list();
  ASSERT_EQ(l["servers"].size(), 1u);
  EXPECT_EQ(l["servers"][0]["id"], "home-p");

  // Opening it again gives the same address.
  Json opened = appRequest("POST", "/api/open", R"({"id":"home-p"})").json();
  EXPECT_EQ(opened["url"], address) << opened.dump();

  // After a restart the same browser address comes back.
  quitApp();
  startApp();
  AppReply again;
  for (int i = 0; i < 60 && again.status != 200; ++i) {
    again = browse(address, "/");
    if (again.status != 200) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(again.status, 200) << logText();
  EXPECT_EQ(again.body, "<h1>Peer Home page</h1>");
  quitApp();
}

// The app's internal forward to a server that is away serves the app alone:
// another program (a page in the browser whose name now points at 127.0.0.1)
// gets nothing from the server, while the browser route and a backup still
// go over the peer link.
TEST_F(AppPeer, InternalForwardServesOnlyTheAppsOwnClients) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(freeTcpPort());
  home_.setHello({{"lan", closed}});
  auto server = FakePeer::home(home_.port(), closed + "/", "home-p");
  ASSERT_TRUE(server->ok());
  startApp();
  const std::string invite = server->ask("invite").value("link", "");
  Json joined = appRequest("POST", "/api/join", Json{{"link", invite}}.dump()).json();
  ASSERT_TRUE(joined.contains("url")) << joined.dump() << "\n" << logText();
  const std::string address = joined["url"].get<std::string>().substr(0, joined["url"].get<std::string>().find('#'));

  // The internal forward's port, from the app's forwarding rules.
  Json rules = Json::parse(readAll(data_ + "/p2p/application.json"), nullptr, false);
  std::string listen;
  for (const Json& f : rules["forwards"]) {
    if (f.value("id", "").rfind("lki-", 0) == 0) listen = f.value("listen", "");
  }
  ASSERT_EQ(listen.rfind("127.0.0.1:", 0), 0u) << rules.dump();
  const auto port = static_cast<std::uint16_t>(std::stoi(listen.substr(10)));

  const std::string hostile = "attacker.example:" + std::to_string(port);
  EXPECT_EQ(tcpExchangeFromAnotherProgram(
                port, "GET /rapi/hello HTTP/1.1\r\nHost: " + hostile + "\r\nConnection: close\r\n\r\n"),
            "");

  // The browser route still reaches the server over the peer link.
  AppReply hello = browse(address, "/rapi/hello");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.json().value("id", ""), "home-p") << hello.body;

  // So does a backup: linking, then one file uploaded.
  ASSERT_EQ(appRequest("POST", "/api/bk/link", R"({"id":"home-p"})").json(), Json({{"ok", true}})) << logText();
  const std::string log = logText();
  const auto at = log.find("#pc=");
  ASSERT_NE(at, std::string::npos) << log;
  home_.bk({{"confirm", log.substr(at + 4, 32)}, {"key", "key-P"}});
  auto until = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return done();
  };
  ASSERT_TRUE(until([&] { return list()["servers"][0]["bk"].value("linked", false); }, 30s))
      << list().dump() << "\n" << logText() << "\nclaims: " << home_.requests("/rapi/pcbk/claim").size();
  const std::string folder = dir_.path() + "/Notes";
  std::filesystem::create_directories(folder);
  writeAll(folder + "/a.txt", "over the peer link");
  ASSERT_EQ(appRequest("POST", "/api/bk/add", Json{{"id", "home-p"}, {"path", folder}}.dump()).json(),
            Json({{"ok", true}}));
  ASSERT_EQ(appRequest("POST", "/api/bk/now", R"({"id":"home-p"})").json(), Json({{"ok", true}}));
  EXPECT_TRUE(until([&] { return home_.bkState()["files"].contains("Notes/a.txt"); }, 90s))
      << home_.bkState().dump() << "\n" << logText();

  for (const FakeRequest& r : home_.requests()) EXPECT_NE(r.header("Host"), hostile) << r.target;
  quitApp();
}

// A server that refuses the invite or answers it with garbage: the failure
// is logged, the LAN address is used, and the server opened nothing.
TEST_F(AppPeer, RefusedOrGarbledInviteFallsBackToTheLan) {
  auto server = FakePeer::home(home_.port(), home_.base() + "/", "home-p");
  ASSERT_TRUE(server->ok());
  startApp();
  struct Case {
    std::string mode, logged;
  } cases[] = {
      {"reject tooMany", " 點對點出示邀請失敗：tooMany\n"},
      {"okfalse", " 點對點出示邀請失敗：\n"},
      {"garbage", " 點對點出示邀請失敗："},
      {"endless", " 點對點出示邀請失敗：json value exceeds"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(server->ask("mode " + c.mode)["ok"], true);
    const std::string invite = server->ask("invite").value("link", "");
    Json joined = appRequest("POST", "/api/join", Json{{"link", invite}}.dump()).json();
    ASSERT_TRUE(joined.contains("url")) << c.mode << ": " << joined.dump();
    EXPECT_EQ(joined["url"].get<std::string>().rfind(home_.base() + "/#i=", 0), 0u) << joined.dump();
    EXPECT_NE(logText().find(c.logged), std::string::npos) << c.mode << "\n" << logText();
  }
  EXPECT_TRUE(server->ask("allowed")["peers"].empty());
  EXPECT_EQ(server->ask("requests")["invites"].size(), 4u);
  quitApp();
}

TEST_F(AppPeer, PhoneHandsOverAnInviteWithTheOneTimeSecret) {
  auto server = FakePeer::home(home_.port(), home_.base() + "/", "home-p");
  auto phone = FakePeer::phone();
  ASSERT_TRUE(server->ok());
  ASSERT_TRUE(phone->ok());
  startApp();

  Json qr = appRequest("GET", "/api/linkqr", "", false).json();
  const std::string text = qr.value("qr", "");
  ASSERT_EQ(text.rfind("larkspan://link?c=", 0), 0u) << qr.dump();
  const std::string code = queryMember(text, "c"), secret = queryMember(text, "k");
  ASSERT_EQ(secret.size(), 20u);
  EXPECT_EQ(queryMember(text, "n"), qr["name"]);

  const std::string invite = server->ask("invite").value("link", "");
  struct Case {
    std::string command;
    Json reply;
  } cases[] = {
      {"link " + code + " " + std::string(20, 'a') + " " + invite, {{"error", "badLink"}, {"ok", false}}},
      {"raw " + code + " not json\\n", {{"error", "bad"}, {"ok", false}}},
      {"link " + code + " " + secret + " " + invite, {{"error", ""}, {"ok", true}}},
      {"link " + code + " " + secret + " " + invite, {{"error", "badLink"}, {"ok", false}}},  // used once
  };
  for (const auto& c : cases) {
    Json answer = phone->ask(c.command);
    EXPECT_EQ(answer["reply"], c.reply) << c.command << " -> " << answer.dump();
  }
  Json l = list();
  ASSERT_EQ(l["servers"].size(), 1u);
  EXPECT_EQ(l["servers"][0]["id"], "home-p");
  EXPECT_EQ(server->ask("allowed")["peers"].size(), 1u);

  // A fresh secret is made once the old one is used.
  std::string next = queryMember(appRequest("GET", "/api/linkqr", "", false).json().value("qr", ""), "k");
  EXPECT_EQ(next.size(), 20u);
  EXPECT_NE(next, secret);

  std::string log = logText();
  EXPECT_NE(log.find(" 手機掃 QR：密碼不對或過期\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" 手機掃 QR：收到邀請，加入中\n"), std::string::npos) << log;
  std::this_thread::sleep_for(1s);  // past the first showing of the window
  EXPECT_NE(quitApp().find("show lkconnect://app/\n"), std::string::npos);
}

// This process's soft limit of open files raised to the hard one while it
// lives: programs started meanwhile begin there (the app then lowers its own
// to FD_SETSIZE, as where a system gives more), and a test can hold a flood.
class RaisedFileLimit {
 public:
  RaisedFileLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit high = saved_;
    high.rlim_cur = saved_.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &high);
  }
  ~RaisedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  RaisedFileLimit(const RaisedFileLimit&) = delete;
  RaisedFileLimit& operator=(const RaisedFileLimit&) = delete;
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
};

// Connections the test holds; the ones still open are closed at the end.
struct HeldConnections {
  std::vector<int> fds;
  ~HeldConnections() { closeAll(); }
  void closeAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  // Waits up to `limit` for connections the other end closed, closes them
  // here too: how many.
  std::size_t dropClosed(std::chrono::milliseconds limit) {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN | POLLRDHUP, 0});
    if (::poll(polled.data(), polled.size(), static_cast<int>(limit.count())) <= 0) return 0;
    std::vector<int> open;
    std::size_t closed = 0;
    for (const pollfd& p : polled) {
      if (p.revents != 0 && peerClosed(p.fd)) {
        ::close(p.fd);
        ++closed;
      } else {
        open.push_back(p.fd);
      }
    }
    fds = std::move(open);
    return closed;
  }
};

std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The app as started on a desktop (a soft limit of 1024 open files), joined
// to a server at home and one away: 2000 idle connections to the front port
// of the one at home cost connections of that route, never the app.
TEST_F(AppPeer, AFloodOfIdleConnectionsOnOneRouteCostsConnectionsNeverTheApp) {
  constexpr std::size_t kFlood = 2000;
  RaisedFileLimit raised;
  if (raised.hard() < kFlood + 256) GTEST_SKIP() << "the hard limit of open files cannot hold the flood here";
  home_.setHello({{"id", "home-p"}, {"name", "At Home"}, {"lan", home_.base()}});
  FakeHome away;
  ASSERT_TRUE(away.started().ok()) << away.started().message();
  const std::string closed = "http://127.0.0.1:" + std::to_string(freeTcpPort());
  away.setHello({{"id", "home-q"}, {"name", "Away"}, {"lan", closed}});
  auto atHome = FakePeer::home(home_.port(), home_.base() + "/", "home-p");
  auto farAway = FakePeer::home(away.port(), closed + "/", "home-q");
  ASSERT_TRUE(atHome->ok() && farAway->ok());
  startApp();
  ASSERT_EQ(fileLimits(app_->pid()).first, FD_SETSIZE);

  // The browser address of each, "http://<name>.localhost:<front port>/".
  auto join = [&](FakePeer& server) {
    Json joined = appRequest("POST", "/api/join", Json{{"link", server.ask("invite").value("link", "")}}.dump()).json();
    const std::string url = joined.value("url", "");
    return url.substr(0, url.find('#'));
  };
  const std::string lan = join(*atHome), peer = join(*farAway);
  ASSERT_NE(lan.find(".localhost:"), std::string::npos) << lan << "\n" << logText();
  ASSERT_NE(peer.find(".localhost:"), std::string::npos) << peer << "\n" << logText();
  // The route of the one at home goes to its LAN address once it is checked
  // with the server in the list (opening it asks for that at once).
  EXPECT_EQ(appRequest("POST", "/api/open", R"({"id":"home-p"})").json().value("url", ""), lan);
  ASSERT_TRUE(eventually([&] { return logText().find("轉送改成：在家，直接連 " + home_.base() + "\n") != std::string::npos; },
                         30s))
      << logText();
  const auto lanPort = static_cast<std::uint16_t>(std::stoi(lan.substr(lan.rfind(':') + 1)));
  auto idOf = [](const AppReply& r) {
    Json j = r.json();
    return j.is_object() ? j.value("id", "") : "status " + std::to_string(r.status) + ": " + r.body;
  };
  std::printf("descriptors the app holds before the flood: %zu\n", openDescriptors(app_->pid()));

  HeldConnections flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    int fd = tcpConnect(lanPort);
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.fds.push_back(fd);
  }
  // The app keeps at most its cap of browser connections and closes the rest.
  std::size_t pushedOut = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       pushedOut < kFlood - connect::kMaxBrowserConnections && std::chrono::steady_clock::now() < end;)
    pushedOut += flood.dropClosed(500ms);
  const std::size_t atCap = openDescriptors(app_->pid());
  ASSERT_TRUE(app_->running()) << "the app ended with status " << app_->wait(0ms).value_or(-1) << "\n"
                               << app_->readStderr(1s);
  std::printf("descriptors the app holds at the cap of browser connections: %zu (%zu of %zu closed)\n", atCap,
              pushedOut, kFlood);
  ASSERT_GE(pushedOut, kFlood - connect::kMaxBrowserConnections);
  EXPECT_LT(atCap, std::size_t{FD_SETSIZE});

  // During the flood: the page answers, and so does the flooded route.
  EXPECT_EQ(appRequest("GET", "/api/list", "", false).status, 200);
  EXPECT_EQ(idOf(browse(lan, "/rapi/hello")), "home-p");
  ASSERT_TRUE(app_->running());

  // After it: the other route, and home-server calls (linking a backup asks
  // for the server's address, then claims through it) to both servers.
  flood.closeAll();
  EXPECT_EQ(idOf(browse(peer, "/rapi/hello")), "home-q");
  for (const char* id : {"home-p", "home-q"}) {
    EXPECT_EQ(appRequest("POST", "/api/bk/link", Json{{"id", id}}.dump()).json(), Json({{"ok", true}}))
        << id << "\n" << logText();
  }
  for (FakeHome* h : {&home_, &away}) {
    EXPECT_TRUE(eventually([&] { return !h->requests("/rapi/pcbk/claim").empty(); }, 30s));
  }
  ASSERT_TRUE(app_->running());
  quitApp();
}

}  // namespace
}  // namespace lk::test
