// The browser route: front proxies on 127.0.0.1 in front of fake LAN servers
// and a fake peer link (a plain HTTP server standing for the internal forward).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "connect/link/links.h"
#include "connect/route/fakelan.h"
#include "connect/route/hello.h"
#include "connect/route/proxy.h"
#include "connect/route/table.h"
#include "http/http_client.h"
#include "lkp2p/facade.h"
#include "lkp2p/facade_fixture.h"
#include "support/descriptors.h"
#include "support/eventually.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/thread_refusal.h"

namespace lk::connect::test {
namespace {

using namespace std::chrono_literals;

using lk::test::eventually;
using lk::test::NoDescriptorsLeft;

// The server list and the log as the route sees them.
struct World {
  std::mutex mu;
  std::map<std::string, server> servers;
  std::vector<std::string> lines;
  FakeClock clock;  // ticks only when a test advances it

  RouteDeps deps() {
    RouteDeps d;
    d.findServer = [this](std::string_view id) -> std::optional<server> {
      std::lock_guard lock(mu);
      auto it = servers.find(std::string(id));
      if (it == servers.end()) return std::nullopt;
      return it->second;
    };
    d.updServer = [this](std::string_view id, const std::function<void(server&)>& f) {
      std::lock_guard lock(mu);
      auto it = servers.find(std::string(id));
      if (it != servers.end()) f(it->second);
    };
    d.portFor = [](std::string_view peer) { return lkp2p::PortFor(peer); };
    d.hostName = [](std::string_view peer) { return nameFor(peer); };
    d.p2pHello = p2pHello;
    d.quickHello = quickHello;
    d.log = [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
    d.clock = &clock;
    return d;
  }
  server add(const std::string& id, const std::string& peer, const std::string& base) {
    server s;
    s.ID = id;
    s.Name = "Home " + id;
    s.Base = base;
    s.Peer = peer;
    s.Code = "code-of-" + peer;
    std::lock_guard lock(mu);
    servers[id] = s;
    return s;
  }
  std::string baseOf(const std::string& id) {
    std::lock_guard lock(mu);
    return servers[id].Base;
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

struct Reply {
  int status = 0;
  std::string body;
  http::Headers headers;
  std::string location() const { return http::headerValue(headers, "Location"); }
};

// One request to the front proxy under the host name the browser uses.
Reply request(const std::string& peer, int port, const std::string& method, const std::string& path,
              std::string body = {}, http::Headers headers = {}) {
  http::HttpRequest req;
  req.method = method;
  req.url = "http://" + nameFor(peer) + ":" + std::to_string(port) + path;
  req.body = std::move(body);
  req.headers = std::move(headers);
  http::HttpOptions opt;
  opt.timeout = 20s;
  opt.maxBody = 64u << 20;
  opt.redirects = http::Redirects::None;
  auto r = http::httpDo(req, opt);
  if (!r) return {0, r.error().message(), {}};
  return {r->status, r->body, r->headers};
}

// Sends raw bytes and reads the answer until the server closes (10 s at most).
std::string raw(int port, const std::string& bytes) {
  return lk::test::tcpExchange(static_cast<std::uint16_t>(port), bytes);
}

bool refuses(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return refused;
}

std::string via(const Reply& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("via", "") : "?" + r.body;
}

// Opens a WebSocket to /ws through the front proxy and checks the echo of a
// short and a long message.
void expectWebSocketEcho(const std::string& peer, int port) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
  ws.handshake(nameFor(peer) + ":" + std::to_string(port), "/ws");
  for (std::string msg : {std::string("hello"), std::string(200000, 'w')}) {
    ws.write(boost::asio::buffer(msg));
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), msg);
  }
  ws.close(beast::websocket::close_code::normal);
}

TEST(RouteHelpers, HostOfAndLocationRewriting) {
  EXPECT_EQ(hostOf("http://192.168.1.5:8080/"), "192.168.1.5:8080");
  EXPECT_EQ(hostOf("https://nas.local/x/y"), "nas.local");
  EXPECT_EQ(hostOf("10.0.0.2:80"), "10.0.0.2:80");
  EXPECT_EQ(hostOf(""), "");

  struct Case {
    std::string location, host;
    std::optional<std::string> want;
  } cases[] = {
      {"http://10.0.0.5:80/a?b", "10.0.0.5:80", "http://front:1/a?b"},
      {"https://10.0.0.5:80/a", "10.0.0.5:80", "http://front:1/a"},
      {"http://10.0.0.5:80", "10.0.0.5:80", "http://front:1"},
      {"http://10.0.0.5:80?x", "10.0.0.5:80", "http://front:1?x"},
      // Another port or host on the same prefix is another place.
      {"http://10.0.0.5:8080/a", "10.0.0.5:80", std::nullopt},
      {"http://10.0.0.55/a", "10.0.0.5", std::nullopt},
      {"http://evil.example/a", "10.0.0.5:80", std::nullopt},
      {"/relative", "10.0.0.5:80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rewriteLocation(c.location, c.host, "front:1"), c.want) << c.location;
}

TEST(Route, CollidingPeersGetConsecutivePortsAndADroppedRouteComesBackOnItsPort) {
  // These three IDs share their first front port.
  ASSERT_EQ(lkp2p::PortFor("peer-28"), 45318);
  ASSERT_EQ(lkp2p::PortFor("peer-806"), 45318);
  ASSERT_EQ(lkp2p::PortFor("peer-936"), 45318);
  FakeLan peer("peer", false);
  World w;
  RouteTable table(w.deps());
  std::vector<int> ports;
  for (const char* p : {"peer-28", "peer-806", "peer-936"}) {
    server s = w.add(std::string("id-") + p, p, "");
    auto port = table.routeFor(peer.port(), s);
    ASSERT_TRUE(port.ok()) << port.error().message();
    ports.push_back(*port);
  }
  // One after the other from the shared base (a port another program holds
  // for a moment is skipped).
  EXPECT_GE(ports[0], 45318);
  EXPECT_LT(ports[0], ports[1]);
  EXPECT_LT(ports[1], ports[2]);
  EXPECT_LT(ports[2], 45318 + 20);
  EXPECT_TRUE(w.logged("Home id-peer-28：瀏覽器網址的轉送在 127.0.0.1:" + std::to_string(ports[0]) + "（經點對點）"));
  // The same peer again: the same port, the new forward port.
  EXPECT_EQ(*table.routeFor(1234, *w.deps().findServer("id-peer-28")), ports[0]);
  EXPECT_EQ(table.view("peer-28")->p2pAddr, "127.0.0.1:1234");

  table.dropRoute("peer-806");
  EXPECT_FALSE(table.view("peer-806"));
  EXPECT_TRUE(eventually([&] { return refuses(ports[1]); }));
  auto again = table.routeFor(peer.port(), *w.deps().findServer("id-peer-806"));
  ASSERT_TRUE(again.ok());
  EXPECT_LE(*again, ports[1]);  // its old port, unless a busy one below it came free
  EXPECT_EQ(request("peer-806", *again, "GET", "/echo").status, 200);
}

TEST(Route, NoFreeFrontPortStoresNoRoute) {
  // Twenty ports held from a base the test picks.
  World w;
  RouteDeps d = w.deps();
  std::vector<int> fds;
  int base = 0;
  // Above the kernel's range for outgoing connections, where ports are rarely busy.
  std::srand(static_cast<unsigned>(::getpid()));
  for (int tries = 0; tries < 100 && fds.size() < 20; ++tries) {
    for (int fd : fds) ::close(fd);
    fds.clear();
    base = 61000 + std::rand() % 4000;
    for (int i = 0; i < 20; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(base + i));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        break;
      }
      fds.push_back(fd);
    }
  }
  ASSERT_EQ(fds.size(), 20u);
  d.portFor = [base](std::string_view) { return base; };
  RouteTable table(d);
  auto r = table.routeFor(1, w.add("x", "peer-x", ""));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(std::to_string(base + 19)), std::string::npos) << r.error().message();
  EXPECT_FALSE(table.view("peer-x"));
  for (int fd : fds) ::close(fd);
}

TEST(Route, HttpsPinLearnedOverThePeerLinkThenLeavingHome) {
  FakeLan lan("lan", true);
  FakeLan peer("peer", false);
  peer.hello({{"id", "home-1"}, {"lan", lan.base() + "/"}, {"tls", lan.fingerprint()}});
  World w;
  RouteTable table(w.deps());
  server s = w.add("home-1", "peer-a", lan.base() + "/");
  auto port = table.routeFor(peer.port(), s);
  ASSERT_TRUE(port.ok()) << port.error().message();
  auto v = table.view("peer-a");
  ASSERT_TRUE(v && v->home);
  EXPECT_EQ(v->fp, lan.fingerprint());
  EXPECT_EQ(v->lan, lan.base());
  EXPECT_TRUE(w.logged("（在家，直接連 " + lan.base() + "）"));

  // Straight to the LAN over HTTPS; forwarding headers from the browser are dropped.
  Reply r = request("peer-a", *port, "GET", "/echo?q=1", "",
                    {{"X-Forwarded-For", "6.6.6.6"}, {"Forwarded", "for=x"}, {"X-Custom", "kept"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(via(r), "lan");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["target"], "/echo?q=1");
  EXPECT_EQ(j["host"], lan.hostPort());
  EXPECT_FALSE(j["headers"].contains("x-forwarded-for"));
  EXPECT_FALSE(j["headers"].contains("forwarded"));
  EXPECT_EQ(j["headers"]["x-custom"], "kept");

  // Leaving home: the GET fails to dial, is logged and goes over the peer link.
  lan.close();
  r = request("peer-a", *port, "GET", "/echo");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(via(r), "peer");
  EXPECT_EQ(nlohmann::json::parse(r.body)["host"], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_TRUE(w.logged("家裡位址連不上（dial tcp " + lan.hostPort()));
  EXPECT_TRUE(w.logged("，改走點對點"));
  EXPECT_FALSE(table.view("peer-a")->home);
}

TEST(Route, ABodyIsNeverSentTwice) {
  FakeLan lan("lan", false);
  FakeLan peer("peer", false);
  peer.hello({{"id", "home-1"}, {"lan", lan.base()}, {"tls", ""}});
  lan.hello({{"id", "home-1"}});
  World w;
  RouteTable table(w.deps());
  auto port = table.routeFor(peer.port(), w.add("home-1", "peer-b", lan.base() + "/"));
  ASSERT_TRUE(port.ok()) << port.error().message();
  ASSERT_TRUE(table.view("peer-b")->home);
  EXPECT_EQ(table.view("peer-b")->fp, "");

  lan.close();
  Reply r = request("peer-b", *port, "POST", "/echo", "payload");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"offline"})");
  EXPECT_EQ(http::headerValue(r.headers, "Content-Type"), "application/json");
  EXPECT_EQ(peer.requests(), 0);  // the POST went nowhere else
  // The route has left home: the next POST goes over the peer link.
  EXPECT_FALSE(table.view("peer-b")->home);
  r = request("peer-b", *port, "POST", "/echo", "payload");
  EXPECT_EQ(via(r), "peer");
  EXPECT_EQ(nlohmann::json::parse(r.body)["body"], "payload");
}

TEST(Route, OtherCertificateOrOtherServerNeverGetsLanTraffic) {
  FakeLan real("real", true);     // the certificate the server reports
  FakeLan other("other", true);   // another certificate on the stored address
  FakeLan stranger("stranger", false);  // plain HTTP, answers another ID
  stranger.hello({{"id", "someone-else"}});
  other.hello({{"id", "home-1"}});
  FakeLan peer("peer", false);
  World w;
  RouteTable table(w.deps());

  peer.hello({{"id", "home-1"}, {"lan", other.base()}, {"tls", real.fingerprint()}});
  auto port = table.routeFor(peer.port(), w.add("home-1", "peer-c", other.base() + "/"));
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_FALSE(table.view("peer-c")->home);
  EXPECT_EQ(table.view("peer-c")->fp, "");  // not stored without a confirmed address
  EXPECT_EQ(via(request("peer-c", *port, "GET", "/echo")), "peer");
  EXPECT_EQ(other.requests(), 0);

  FakeLan peer2("peer", false);
  peer2.hello({{"id", "home-2"}, {"lan", stranger.base()}, {"tls", ""}});
  auto port2 = table.routeFor(peer2.port(), w.add("home-2", "peer-d", stranger.base() + "/"));
  ASSERT_TRUE(port2.ok()) << port2.error().message();
  EXPECT_FALSE(table.view("peer-d")->home);
  EXPECT_EQ(via(request("peer-d", *port2, "GET", "/echo")), "peer");
  EXPECT_EQ(stranger.requests(), 0);
}

TEST(Route, AnotherCertificateAtThePinnedAddressNeverGetsABrowserRequest) {
  // At home with the certificate pinned; then another server takes over the
  // same LAN address (another certificate) before the next check has run.
  FakeLan lan("lan", true);
  FakeLan peer("peer", false);
  peer.hello({{"id", "home-1"}, {"lan", lan.base() + "/"}, {"tls", lan.fingerprint()}});
  World w;
  RouteTable table(w.deps());
  auto port = table.routeFor(peer.port(), w.add("home-1", "peer-f", lan.base() + "/"));
  ASSERT_TRUE(port.ok()) << port.error().message();
  ASSERT_TRUE(table.view("peer-f")->home);
  ASSERT_EQ(via(request("peer-f", *port, "GET", "/echo")), "lan");

  const int lanPort = lan.port();
  lan.close();
  FakeLan impostor("impostor", true, lanPort);
  ASSERT_NE(impostor.fingerprint(), lan.fingerprint());
  impostor.hello({{"id", "home-1"}});
  for (const char* method : {"GET", "POST"}) {
    Reply r = request("peer-f", *port, method, "/echo", method == std::string("POST") ? "payload" : "");
    EXPECT_NE(via(r), "impostor") << method;
  }
  EXPECT_EQ(impostor.requests(), 0);
  EXPECT_FALSE(table.view("peer-f")->home);
}

TEST(Route, NewLanAddressReportedOverThePeerLinkBecomesTheBase) {
  FakeLan lan("lan", false);
  lan.hello({{"id", "home-1"}});
  FakeLan peer("peer", false);
  peer.hello({{"id", "home-1"}, {"lan", lan.base() + "/"}, {"tls", ""}});
  World w;
  RouteTable table(w.deps());
  const std::string old = "http://127.0.0.1:" + std::to_string(lk::test::freeTcpPort()) + "/";
  auto port = table.routeFor(peer.port(), w.add("home-1", "peer-e", old));
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_TRUE(table.view("peer-e")->home);
  EXPECT_EQ(w.baseOf("home-1"), lan.base() + "/");
  EXPECT_TRUE(w.logged("家裡的位址換成 " + lan.base() + "（Home home-1）"));
  EXPECT_EQ(via(request("peer-e", *port, "GET", "/echo")), "lan");

  // The supervisor rechecks on its tick: the peer link now reports nothing
  // usable and the LAN address is gone, so the route goes over the peer link.
  lan.close();
  peer.hello({{"id", "home-1"}});
  ASSERT_TRUE(w.clock.waitForSleepers(1));
  w.clock.advance(15s);
  EXPECT_TRUE(eventually([&] { return !table.view("peer-e")->home; }));
  EXPECT_TRUE(eventually([&] { return w.logged("瀏覽器網址的轉送改成：經點對點"); }));
}

TEST(Route, RedirectsStayOnTheFrontAddress) {
  FakeLan peer("peer", false);
  World w;
  RouteTable table(w.deps());
  auto port = table.routeFor(peer.port(), w.add("home-1", "peer-f", ""));
  ASSERT_TRUE(port.ok()) << port.error().message();
  const std::string front = nameFor("peer-f") + ":" + std::to_string(*port);
  const std::string up = "127.0.0.1:" + std::to_string(peer.port());
  struct Case {
    std::string to, want;
  } cases[] = {
      {"http://" + up + "/photos?a=1", "http://" + front + "/photos?a=1"},
      {"https://" + up + "/x", "http://" + front + "/x"},
      {"http://" + up + "0/x", "http://" + up + "0/x"},
      {"http://elsewhere.example/x", "http://elsewhere.example/x"},
      {"/relative", "/relative"},
  };
  for (const Case& c : cases) {
    Reply r = request("peer-f", *port, "GET", "/redirect?to=" + c.to);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), c.want) << c.to;
  }
}

TEST(Route, WebSocketEchoThroughTheRoute) {
  FakeLan lan("lan", true);
  lan.hello({{"id", "home-1"}});
  FakeLan peer("peer", false);
  peer.hello({{"id", "home-1"}, {"lan", lan.base()}, {"tls", lan.fingerprint()}});
  World w;
  RouteTable table(w.deps());
  auto port = table.routeFor(peer.port(), w.add("home-1", "peer-g", lan.base()));
  ASSERT_TRUE(port.ok()) << port.error().message();
  ASSERT_TRUE(table.view("peer-g")->home);
  expectWebSocketEcho("peer-g", *port);
}

TEST(Route, BoundsOnBrowserRequests) {
  FakeLan peer("peer", false);
  World w;
  RouteTable table(w.deps());
  auto port = table.routeFor(peer.port(), w.add("home-1", "peer-h", ""));
  ASSERT_TRUE(port.ok()) << port.error().message();
  const std::string host = nameFor("peer-h") + ":" + std::to_string(*port);

  // Bodies of any size are streamed both ways.
  Reply r = request("peer-h", *port, "POST", "/count", std::string(16u << 20, 'u'));
  EXPECT_EQ(r.body, std::to_string(16u << 20));
  r = request("peer-h", *port, "GET", "/big?n=" + std::to_string(16u << 20));
  EXPECT_EQ(r.body.size(), 16u << 20);
  // A chunked request body.
  std::string out = raw(*port, "POST /count HTTP/1.1\r\nHost: " + host +
                                   "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n3\r\n!!!\r\n0\r\n\r\n");
  EXPECT_NE(out.find("\r\n\r\n8"), std::string::npos) << out;

  struct Case {
    std::string request, wantStart;
  } cases[] = {
      // Only the route's own names: a page elsewhere that resolves to 127.0.0.1 gets nothing.
      {"GET /echo HTTP/1.1\r\nHost: evil.example:" + std::to_string(*port) + "\r\n\r\n", "HTTP/1.1 403"},
      {"GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      {"GET /echo HTTP/1.1\r\nHost: " + host + "\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n", "HTTP/1.1 431"},
      {"GET /echo HTTP/1.1\r\nHost: " + host + "\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
      {"GET /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400"},
      {"GET /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"GET /echo HTTP/1.0\r\nHost: localhost:" + std::to_string(*port) + "\r\n\r\n", "HTTP/1.0 200"},
  };
  const int before = peer.requests();
  for (const Case& c : cases) {
    std::string got = raw(*port, c.request);
    EXPECT_EQ(got.substr(0, c.wantStart.size()), c.wantStart) << c.request.substr(0, 80) << "\n" << got.substr(0, 200);
  }
  EXPECT_EQ(peer.requests(), before + 2);
}

TEST(Route, OfflineWhenThePeerLinkIsDown) {
  World w;
  RouteTable table(w.deps());
  const int closed = lk::test::freeTcpPort();
  auto port = table.routeFor(closed, w.add("home-1", "peer-i", ""));
  ASSERT_TRUE(port.ok()) << port.error().message();
  for (const char* method : {"GET", "POST"}) {
    Reply r = request("peer-i", *port, method, "/", method == std::string("POST") ? "x" : "");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"error":"offline"})");
  }
}

// A route that always answers the same way, set by the test, for front
// proxies made directly.
struct FixedRoute : ProxyRoute {
  std::mutex mu;
  std::optional<Upstream> lan;
  Upstream peer;
  std::vector<std::string> failures;

  std::optional<Upstream> lanUpstream() override {
    std::lock_guard lock(mu);
    return lan;
  }
  Upstream peerUpstream() override {
    std::lock_guard lock(mu);
    return peer;
  }
  void lanFailed(const std::string& why) override {
    std::lock_guard lock(mu);
    failures.push_back(why);
  }
  void setLanPin(const std::string& fp) {
    std::lock_guard lock(mu);
    lan->fingerprint = fp;
  }
};

std::unique_ptr<FrontProxy> frontFor(ProxyIo& io, const std::shared_ptr<FixedRoute>& route, const std::string& peer,
                                     ProxyLimits limits = {}) {
  auto p = FrontProxy::listen(io, 0, route, {nameFor(peer)}, limits);
  EXPECT_TRUE(p.ok());
  return p.ok() ? std::move(*p) : nullptr;
}

TEST(RouteKeptConnections, ManyRequestsOpenOnlyAFewServerConnections) {
  FakeLan lan("lan", true);
  FakeLan peer("peer", false);
  peer.hello({{"id", "home-1"}, {"lan", lan.base() + "/"}, {"tls", lan.fingerprint()}});
  FakeLan away("peer", false);
  away.hello({{"id", "home-2"}});
  World w;
  RouteTable table(w.deps());
  auto home = table.routeFor(peer.port(), w.add("home-1", "peer-k", lan.base() + "/"));
  auto link = table.routeFor(away.port(), w.add("home-2", "peer-l", ""));
  ASSERT_TRUE(home.ok() && link.ok());
  ASSERT_TRUE(table.view("peer-k")->home);
  ASSERT_FALSE(table.view("peer-l")->home);

  struct Case {
    std::string peer;
    int port;
    FakeLan& server;
    std::string via;
  } cases[] = {{"peer-k", *home, lan, "lan"}, {"peer-l", *link, away, "peer"}};
  for (const Case& c : cases) {
    const int before = c.server.connections();
    // Each request on a browser connection of its own, as a page's images may come.
    for (int i = 0; i < 50; ++i) {
      Reply r = request(c.peer, c.port, "GET", "/echo?i=" + std::to_string(i));
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(via(r), c.via);
    }
    EXPECT_LE(c.server.connections() - before, 2) << c.via;
  }
}

TEST(RouteKeptConnections, OnlyAnAnswerReadToItsEndLeavesItsConnectionForTheNext) {
  FakeLan peer("peer", false);
  World w;
  RouteTable table(w.deps());
  auto port = table.routeFor(peer.port(), w.add("home-1", "peer-m", ""));
  ASSERT_TRUE(port.ok()) << port.error().message();
  ASSERT_EQ(request("peer-m", *port, "GET", "/echo").status, 200);
  ASSERT_EQ(peer.openConnections(), 1);  // kept for the next request

  // A download the browser leaves after its first bytes, on the kept connection.
  const int before = peer.connections();
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(*port)});
    const std::string req = "GET /big?n=" + std::to_string(64u << 20) + " HTTP/1.1\r\nHost: " + nameFor("peer-m") +
                            ":" + std::to_string(*port) + "\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(req));
    char some[4096];
    sock.read_some(boost::asio::buffer(some));
  }
  // Its server connection is let go, not kept with the rest of the answer in it.
  EXPECT_TRUE(eventually([&] { return peer.openConnections() == 0; }));
  Reply r = request("peer-m", *port, "GET", "/echo?after");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 100);
  EXPECT_EQ(nlohmann::json::parse(r.body)["target"], "/echo?after");
  EXPECT_EQ(peer.connections(), before + 1);
}

TEST(RouteKeptConnections, ConnectionsTheServerEndedServeNoRequestAndOnlySafeOnesGoAgain) {
  FakeLan lan("lan", true);
  FakeLan peer("peer", false);
  peer.hello({{"id", "home-1"}, {"lan", lan.base() + "/"}, {"tls", lan.fingerprint()}});
  World w;
  RouteTable table(w.deps());
  auto port = table.routeFor(peer.port(), w.add("home-1", "peer-n", lan.base() + "/"));
  ASSERT_TRUE(port.ok()) << port.error().message();
  ASSERT_TRUE(table.view("peer-n")->home);
  ASSERT_EQ(via(request("peer-n", *port, "GET", "/echo")), "lan");

  // Closed by the server while they waited: seen before use, whatever the request.
  lan.dropConnections();
  EXPECT_EQ(via(request("peer-n", *port, "GET", "/echo")), "lan");
  lan.dropConnections();
  Reply r = request("peer-n", *port, "POST", "/echo", "payload");
  EXPECT_EQ(via(r), "lan");
  EXPECT_EQ(nlohmann::json::parse(r.body)["body"], "payload");

  // Ended by the server just as a request came on it: a GET goes again on a
  // new connection; a POST, which the server may have acted on, does not,
  // with a body or without one.
  lan.dropReused(true);
  int before = lan.requests();
  EXPECT_EQ(via(request("peer-n", *port, "GET", "/echo")), "lan");
  EXPECT_EQ(lan.requests(), before + 2);
  for (const std::string body : {"payload", ""}) {
    SCOPED_TRACE("POST body \"" + body + "\"");
    // At home again after the last failure, with a kept connection to try.
    ASSERT_TRUE(eventually([&] { return table.view("peer-n")->home; }));
    ASSERT_EQ(via(request("peer-n", *port, "GET", "/echo")), "lan");
    before = lan.requests();
    r = request("peer-n", *port, "POST", "/echo", body);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(lan.requests(), before + 1);
  }
  EXPECT_EQ(peer.requests(), 0);
}

TEST(RouteKeptConnections, EveryNewServerConnectionIsCheckedAgainstThePin) {
  FakeLan lan("lan", true);
  auto route = std::make_shared<FixedRoute>();
  route->lan = Upstream{lan.hostPort(), true, lan.fingerprint(), 2s};
  route->peer = Upstream{"127.0.0.1:" + std::to_string(lk::test::freeTcpPort()), false, "", 2s};
  ProxyIo io;
  auto proxy = frontFor(io, route, "peer-o");
  ASSERT_TRUE(proxy);
  ASSERT_EQ(via(request("peer-o", proxy->port(), "GET", "/echo")), "lan");

  // Another pin for the same address: the connection kept under the first is
  // not used, and a new one fails the check before the request is sent.
  route->setLanPin(std::string(64, '0'));
  Reply r = request("peer-o", proxy->port(), "GET", "/echo");
  EXPECT_EQ(r.status, 502);
  {
    std::lock_guard lock(route->mu);
    ASSERT_EQ(route->failures.size(), 1u);
    EXPECT_EQ(route->failures[0], "certificate fingerprint mismatch");
  }
  EXPECT_EQ(lan.requests(), 1);
  EXPECT_EQ(lan.connections(), 2);

  // The first pin again (in the other letter case): its kept connection serves.
  std::string upper = lan.fingerprint();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  route->setLanPin(upper);
  EXPECT_EQ(via(request("peer-o", proxy->port(), "GET", "/echo")), "lan");
  EXPECT_EQ(lan.connections(), 2);
}

TEST(RouteKeptConnections, IdleServerConnectionsAreCappedAndCloseAfterTheirTime) {
  FakeLan peer("peer", false);
  auto route = std::make_shared<FixedRoute>();
  route->peer = Upstream{peer.hostPort(), false, "", 2s};
  ProxyLimits limits;
  limits.keptPerUpstream = 2;
  limits.keptIdle = 1500ms;
  ProxyIo io;
  auto proxy = frontFor(io, route, "peer-p", limits);
  ASSERT_TRUE(proxy);

  // Five requests at once, each answered slowly, take five connections.
  std::vector<std::thread> browsers;
  std::atomic<int> good{0};
  for (int i = 0; i < 5; ++i) {
    browsers.emplace_back([&] { good += request("peer-p", proxy->port(), "GET", "/drip?gap=300").body == "ab"; });
  }
  for (auto& t : browsers) t.join();
  EXPECT_EQ(good, 5);
  EXPECT_EQ(peer.connections(), 5);
  // Two of them wait for the next request, and after the idle time none.
  EXPECT_TRUE(eventually([&] { return peer.openConnections() <= 2; }, 1000ms));
  EXPECT_EQ(peer.openConnections(), 2);
  EXPECT_TRUE(eventually([&] { return peer.openConnections() == 0; }));
}

TEST(RouteLongLivedAnswers, QuietTunnelsAndSlowBodiesOutliveTheHeadLimits) {
  FakeLan peer("peer", false);
  auto route = std::make_shared<FixedRoute>();
  route->peer = Upstream{peer.hostPort(), false, "", 2s};
  ProxyLimits limits;
  limits.ioIdle = 300ms;      // writing a head
  limits.answerTime = 700ms;  // the server's answer head
  ProxyIo io;
  auto proxy = frontFor(io, route, "peer-q", limits);
  ASSERT_TRUE(proxy);
  const int port = proxy->port();

  // A WebSocket quiet for longer than either limit still carries messages.
  {
    namespace beast = boost::beast;
    boost::asio::io_context cio;
    boost::asio::ip::tcp::socket sock(cio);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
    ws.handshake(nameFor("peer-q") + ":" + std::to_string(port), "/ws");
    for (std::string msg : {"before", "after the quiet"}) {
      ws.write(boost::asio::buffer(msg));
      beast::flat_buffer b;
      ws.read(b);
      EXPECT_EQ(beast::buffers_to_string(b.data()), msg);
      std::this_thread::sleep_for(1200ms);
    }
    ws.close(beast::websocket::close_code::normal);
  }
  // A body with a long pause in it comes whole.
  Reply r = request("peer-q", port, "GET", "/drip?gap=1200");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ab");
  // An answer head later than its limit still ends the request.
  r = request("peer-q", port, "GET", "/drip?before=1500");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"offline"})");
}

std::chrono::nanoseconds processCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A browser connection that waits while the process has no descriptor left:
// the front proxy's one I/O thread waits for descriptors instead of spinning
// on the failing accept, and serves the connection once they come free.
TEST(RouteFrontProxy, NoDescriptorLeftWaitsInsteadOfSpinning) {
  FakeLan peer("peer", false);
  auto route = std::make_shared<FixedRoute>();
  route->peer = Upstream{peer.hostPort(), false, "", 2s};
  ProxyIo io;
  auto proxy = frontFor(io, route, "peer-r");
  ASSERT_TRUE(proxy);
  int browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(browser, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(proxy->port()));
  std::chrono::nanoseconds used{};
  {
    NoDescriptorsLeft full;
    ASSERT_TRUE(full.exhausted());
    ASSERT_EQ(::connect(browser, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // queued, not accepted
    const auto before = processCpu();
    std::this_thread::sleep_for(1s);
    used = processCpu() - before;
  }
  std::printf("process CPU time over 1 s without descriptors: %.1f ms\n",
              std::chrono::duration<double, std::milli>(used).count());
  EXPECT_LT(used, 250ms);

  const std::string req =
      "GET /echo HTTP/1.1\r\nHost: " + nameFor("peer-r") + ":" + std::to_string(proxy->port()) +
      "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(browser, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{browser, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    ssize_t n = ::read(browser, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(browser);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"("via":"peer")"), std::string::npos) << answer;
}

// Browser connections of two routes under one small cap: idle ones make room,
// the longest idle first, whether fresh or kept alive; a tunnel and a body
// on its way are never cut; a flooded route still answers a new request.
TEST(RouteBrowserCap, IdleConnectionsMakeRoomOldestFirstAndRequestsInProgressGoOn) {
  using lk::test::peerClosed;
  using lk::test::tcpConnect;
  namespace beast = boost::beast;
  FakeLan peer("peer", false);
  auto route = std::make_shared<FixedRoute>();
  route->peer = Upstream{peer.hostPort(), false, "", 2s};
  ProxyIo io(4);
  auto a = frontFor(io, route, "peer-s");
  auto b = frontFor(io, route, "peer-t");
  ASSERT_TRUE(a && b);
  const auto portA = static_cast<std::uint16_t>(a->port()), portB = static_cast<std::uint16_t>(b->port());
  auto counts = [&](std::size_t waiting, std::size_t reading, std::size_t busy) {
    return eventually([&] {
      ProxyIo::Browsers n = io.browsers();
      return n.waiting == waiting && n.reading == reading && n.busy == busy;
    });
  };

  // Busy: a WebSocket on A and a chunked upload on B whose end has not come.
  boost::asio::io_context cio;
  boost::asio::ip::tcp::socket sock(cio);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), portA});
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
  ws.handshake(nameFor("peer-s") + ":" + std::to_string(portA), "/ws");
  int upload = tcpConnect(portB);
  const std::string head = "POST /count HTTP/1.1\r\nHost: " + nameFor("peer-t") + ":" + std::to_string(portB) +
                           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n";
  ASSERT_EQ(::send(upload, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  ASSERT_TRUE(counts(0, 0, 2));
  // Idle: a fresh silent one on A, then one on B kept alive after its answer.
  int fresh = tcpConnect(portA);
  ASSERT_TRUE(counts(1, 0, 2));
  int kept = tcpConnect(portB);
  const std::string get = "GET /echo HTTP/1.1\r\nHost: " + nameFor("peer-t") + ":" + std::to_string(portB) + "\r\n\r\n";
  ASSERT_EQ(::send(kept, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  char buf[4096];
  pollfd answered{kept, POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 10000), 1);
  ASSERT_GT(::recv(kept, buf, sizeof buf, MSG_PEEK), 0);  // answered: it waits for the next request
  ASSERT_TRUE(counts(2, 0, 2));

  // Each new one pushes out the one idle longest, on either route.
  int next1 = tcpConnect(portA);
  EXPECT_TRUE(eventually([&] { return peerClosed(fresh); }));
  EXPECT_FALSE(peerClosed(kept));
  int next2 = tcpConnect(portB);
  EXPECT_TRUE(eventually([&] { return peerClosed(kept); }));
  EXPECT_FALSE(peerClosed(next1));

  // A flood of idle connections on B: a new request there is still answered.
  std::vector<int> idle{next1, next2};
  for (int i = 0; i < 20; ++i) idle.push_back(tcpConnect(portB));
  EXPECT_TRUE(eventually([&] {
    std::size_t closed = 0;
    for (int fd : idle) closed += peerClosed(fd) ? 1 : 0;
    return closed == idle.size() - 2;
  }));
  Reply r = request("peer-t", portB, "GET", "/echo");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(via(r), "peer");

  // The requests in progress were never cut.
  const std::string rest = "3\r\n!!!\r\n0\r\n\r\n";
  ASSERT_EQ(::send(upload, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string answer;
  for (pollfd p{upload, POLLIN, 0}; ::poll(&p, 1, 10000) == 1;) {
    ssize_t n = ::recv(upload, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\n8"), std::string::npos) << answer;
  ws.write(boost::asio::buffer(std::string("still here")));
  beast::flat_buffer echo;
  ws.read(echo);
  EXPECT_EQ(beast::buffers_to_string(echo.data()), "still here");
  ws.close(beast::websocket::close_code::normal);
  for (int fd : idle) ::close(fd);
  for (int fd : {upload, fresh, kept}) ::close(fd);
}

// A fresh I/O thread with no descriptor left for its reactor: listening is an
// error, not an exception, and works once descriptors are free again.
TEST(RouteFrontProxy, NoDescriptorForTheFirstProxyIsAListenError) {
  FakeLan peer("peer", false);
  auto route = std::make_shared<FixedRoute>();
  route->peer = Upstream{peer.hostPort(), false, "", 2s};
  ProxyIo io;
  {
    NoDescriptorsLeft full;
    ASSERT_TRUE(full.exhausted());
    auto p = FrontProxy::listen(io, 0, route, {nameFor("peer-u")});
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().message().find("Too many open files"), std::string::npos) << p.error().message();
  }
  auto proxy = frontFor(io, route, "peer-u");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(via(request("peer-u", proxy->port(), "GET", "/echo")), "peer");
}

// Threads the system refuses are errors of routeFor (no route is stored):
// first the proxies' I/O thread, then, with that one running, a route's
// supervisor; once threads are allowed again a route starts them.
TEST(RouteThreads, RefusedThreadsAreErrorsAndALaterRouteStartsThem) {
  LK_EXPECT_SCENARIO_WITH_REFUSALS([]() -> std::string {
    FakeLan peer("peer", false);
    peer.hello({{"id", "home-1"}});
    FakeLan other("peer", false);
    other.hello({{"id", "home-2"}});
    World w;
    RouteTable table(w.deps());
    const server rec = w.add("home-1", "peer-v", "");
    auto refused = [&](const std::string& what) -> std::string {
      lk::test::ThreadRefusal refusal;
      if (refusal.error()) return "no refusal: " + refusal.error().message();
      auto port = table.routeFor(peer.port(), rec);
      if (port.ok() || port.error().message().find(what) == std::string::npos || table.view("peer-v"))
        return what + ": " + (port.ok() ? "a route" : port.error().message());
      return {};
    };
    if (std::string bad = refused("proxy I/O thread: start thread: Resource temporarily unavailable"); !bad.empty())
      return bad;
    // Another server's route starts the I/O thread.
    if (!table.routeFor(other.port(), w.add("home-2", "peer-w", "")).ok()) return "no route for another server";
    if (std::string bad = refused("route supervisor thread: start thread: Resource temporarily unavailable");
        !bad.empty())
      return bad;
    auto port = table.routeFor(peer.port(), rec);
    if (!port.ok()) return "no route once threads are allowed: " + port.error().message();
    std::string how = via(request("peer-v", *port, "GET", "/echo"));
    return how == "peer" ? "" : "the route answered via \"" + how + "\"";
  });
}

// Home and away over a real peer link: the app's node and a home server's node
// on 127.0.0.1, the home server offering its web service as "larkspan".
TEST(RouteOverPeerLink, HomeThenAwayWithTheSameFrontAddress) {
  using namespace lk::lkp2p;
  using namespace lk::lkp2p::test;
  FakeLan lan("lan", true);  // the server's LAN face, HTTPS
  lan.hello({{"id", "home-1"}});
  FakeLan web("peer", false);  // the same server's web service behind its node
  web.hello({{"id", "home-1"}, {"lan", lan.base() + "/"}, {"tls", lan.fingerprint()}});

  lk::test::TempDir dir, homeDir;
  NodeFacade f(localOptions());
  ASSERT_TRUE(f.Start(dir.file("p2p")).ok());
  auto pub = f.waitNode(10s);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  const std::string self = pub->node->selfID().toString();

  ContextPtr ctx = Context::withCancel(Context::background());
  auto node = localNode(ctx, homeDir.path());
  ASSERT_TRUE(node.ok()) << node.error().message();
  ASSERT_TRUE((*node)->Pair(Context::withTimeout(Context::background(), 5s), *f.Code()).ok());
  forward::Service svc{"larkspan", "tcp", "127.0.0.1:" + std::to_string(web.port()), {self}};
  lk::test::writeAll(homeDir.file(forward::kApplicationFile), forward::encodeDiskConfig({svc}, {}));
  auto manager = forward::NewManager(ctx, *node, homeDir.path());
  ASSERT_TRUE(manager.ok()) << manager.error().message();
  const std::string code = *(*node)->Code();
  const std::string hid = (*node)->selfID().toString();

  auto fwd = f.ConnectInternal(code);
  ASSERT_TRUE(fwd.ok()) << fwd.error().message();
  World w;
  RouteTable table(w.deps());
  server rec = w.add("home-1", hid, lan.base() + "/");
  auto port = table.routeFor(*fwd, rec);
  ASSERT_TRUE(port.ok()) << port.error().message();

  // At home: the fingerprint came over the peer link; requests go to the LAN.
  ASSERT_TRUE(table.view(hid)->home);
  EXPECT_EQ(table.view(hid)->fp, lan.fingerprint());
  EXPECT_EQ(via(request(hid, *port, "GET", "/echo")), "lan");

  // Leaving home: the same address keeps working through the peer link.
  lan.close();
  Reply r = request(hid, *port, "GET", "/echo");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(via(r), "peer");
  EXPECT_FALSE(table.view(hid)->home);
  r = request(hid, *port, "POST", "/count", std::string(3u << 20, 'p'));
  EXPECT_EQ(r.body, std::to_string(3u << 20));
  expectWebSocketEcho(hid, *port);

  (void)(*manager)->Close();
  ctx->cancel();
  (void)(*node)->Close();
}

}  // namespace
}  // namespace lk::connect::test
