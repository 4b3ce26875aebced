// The built LarkspanConnect and a home server's node each behind its own home
// router (support/netns.h: masquerade, unsolicited traffic dropped), with the
// relay and the identification server on the internet between them:
//
//   app 10.1.0.2 -- router A --+-- wan 10.99.0.1 (relay, identification)
//   home 10.2.0.2 -- router B --+
//
// The home server's LAN address is out of reach, so joining, the browser
// route and the page all go over the peer link: first through the relay,
// then over the direct path that both ends punch through their routers.
// Every program runs in its namespace; the app's 127.0.0.1:8890 and its
// front proxies live in the app's namespace, so requests to them are made
// from there too. Needs root, ip and nft; skipped without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "connect/app/fake_peer.h"
#include "connect/shared/app_process.h"
#include "core/fake_relay.h"
#include "support/fakehome.h"
#include "support/net.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "talvocore/core/peer_record.h"

namespace lk::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Polls fn every 200 ms until it holds or limit passes.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& fn) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fn()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

void setEnv(SubprocessOptions& o, const std::string& name, const std::string& value) {
  for (auto& e : o.env) {
    if (e.rfind(name + "=", 0) == 0) {
      e = name + "=" + value;
      return;
    }
  }
  o.env.push_back(name + "=" + value);
}

TEST(AppNatNetns, JoinsAServerBehindAnotherNatThroughTheRelayAndTheLinkGoesDirect) {
  if (auto why = netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!haveNft()) GTEST_SKIP() << "needs nft";
  // Declared first so it goes last: every program and socket in the
  // namespaces is gone before the namespaces are let go.
  TwoNatLab lab;
  if (std::string why; !lab.make(&why)) GTEST_SKIP() << why;
  if (Error e = lab.up()) FAIL() << e.message();

  core::test::WanServers wan(lab);
  ASSERT_TRUE(wan.ok());
  auto& relay = wan.relay;
  auto& ident = wan.ident;

  // The home: the fake home server and its node. Its LAN address is what the
  // invite and the hello name; from the app's network it leads nowhere.
  std::unique_ptr<FakeHome> home;
  std::unique_ptr<FakePeer> server;
  std::string lan;
  lab.nb->enter([&] {
    home = std::make_unique<FakeHome>();
    if (!home->started().ok()) return;
    lan = "http://" + std::string(TwoNatLab::kHostB) + ":" + std::to_string(home->port());
    home->setHello({{"id", "home-nat"}, {"name", "Home Behind NAT"}, {"lan", lan}});
    home->script("/", FakeReply(200, "<h1>Home behind NAT</h1>").header("Content-Type", "text/html"));
    server = FakePeer::home(home->port(), lan + "/", "home-nat",
                            {"--listen", TwoNatLab::kHostB, "--relay", relay->addr(), "--ident", ident->addr()});
  });
  ASSERT_TRUE(home && home->started().ok());
  ASSERT_TRUE(server && server->ok()) << "the home's node did not start with the relay";

  TempDir dir;
  const std::string data = dir.path() + "/data";
  SubprocessOptions o = appOptions(data);
  setEnv(o, "LARKSPAN_RELAY", relay->addr());
  setEnv(o, "LARKSPAN_RELAY_IDENT", ident->addr());
  o.pipeStderr = true;
  Subprocess app;
  bool listening = false;
  lab.na->enter([&] {
    if (app.start({kAppProgram}, o).ok()) listening = waitForTcpPort(kAppPort, 10s);
  });
  ASSERT_TRUE(listening) << "the app did not listen on 8890 in its namespace";
  auto inApp = [&](const std::function<void()>& fn) { lab.na->enter(fn); };
  auto list = [&] {
    Json l;
    inApp([&] { l = appRequest("GET", "/api/list", "", false).json(); });
    return l;
  };
  auto logText = [&] { return readAll(data + "/connect.log"); };
  // The app's view of the server's peer: "relay", "direct QUIC", ... or "".
  auto transport = [&] {
    Json peers = list()["state"]["peers"];
    if (!peers.is_array()) return std::string();
    for (const auto& p : peers) {
      if (p.value("id", "") == server->peer && p.value("connected", false)) return p.value("transport", "");
    }
    return std::string();
  };

  // The app's node holds a reservation on the relay.
  ASSERT_TRUE(within(20s, [&] { return list()["state"].value("state", "") == "ready"; }))
      << list().dump() << "\n" << logText();

  const std::string invite = server->ask("invite").value("link", "");
  ASSERT_EQ(queryMember(invite, "tc"), server->code) << invite;
  // Its code names the relay circuit beside its LAN address.
  auto rec = core::ParsePairingCode(server->code);
  ASSERT_TRUE(rec.ok());
  const std::string circuit = relay->addr() + "/p2p-circuit/p2p/" + server->peer;
  EXPECT_EQ(std::count(rec->Addrs.begin(), rec->Addrs.end(), circuit), 1) << server->code;
  Json joined;
  inApp([&] { joined = appRequest("POST", "/api/join", Json{{"link", invite}}.dump()).json(); });
  ASSERT_TRUE(joined.contains("url")) << joined.dump() << "\n" << logText();
  const std::string url = joined["url"];
  ASSERT_EQ(url.rfind("http://lk-", 0), 0u) << url;
  const std::string address = url.substr(0, url.find('#'));
  EXPECT_EQ(server->ask("allowed")["peers"].size(), 1u);
  // The route found the LAN address out of reach and went over the peer link.
  EXPECT_NE(logText().find(lan.substr(7) + "：瀏覽器網址的轉送在 127.0.0.1:"), std::string::npos) << logText();
  EXPECT_NE(logText().find("（經點對點）\n"), std::string::npos) << logText();
  EXPECT_NE(logText().find(" 加入 Home Behind NAT\n"), std::string::npos) << logText();

  // The join went through the relay; each host starts the upgrade once the
  // other end is paired, so the link may be direct already. The page loads
  // through the browser route.
  EXPECT_GE(relay->circuits.load(), 1);
  AppReply page;
  inApp([&] { page = browse(address, "/"); });
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>Home behind NAT</h1>");

  // Both ends punch through their routers: the link goes direct, as both the
  // app and the home server see it.
  ASSERT_TRUE(within(40s, [&] { return transport() == "direct QUIC"; })) << list().dump() << "\n" << logText();
  // The home server sees the app at router A's public endpoint.
  EXPECT_TRUE(within(10s, [&] {
    const Json peers = server->ask("status")["peers"];
    for (const auto& p : peers) {
      if (p.value("transport", "") == "direct QUIC" &&
          p.value("remote", "").rfind("/ip4/" + std::string(TwoNatLab::kRouterA) + "/udp/", 0) == 0)
        return true;
    }
    return false;
  })) << server->ask("status").dump();
  // The same browser address keeps working over the direct path.
  inApp([&] { page = browse(address, "/"); });
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>Home behind NAT</h1>");
  EXPECT_EQ(transport(), "direct QUIC");

  int quit = 0;
  inApp([&] { quit = appRequest("POST", "/api/quit", "{}").status; });
  EXPECT_EQ(quit, 200);
  EXPECT_EQ(app.wait(5s), std::optional<int>(0)) << app.readStderr(2s);
}

}  // namespace
}  // namespace lk::test
