// The local listener on a kernel-chosen port: connections that send nothing
// or send slowly cannot lock the page out, and the answers' frame headers.
#include "connect/app/local_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "support/thread_refusal.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

class Listener {
 public:
  explicit Listener(LocalServer::Limits limits = {}) {
    auto l = LocalServer::listen("127.0.0.1", 0, limits);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    server_ = std::move(*l);
    thread_ = std::thread([this] {
      (void)server_->serve([](const PageRequest& r) {
        return PageAnswer{200, "text/html; charset=utf-8", "page " + r.target};
      });
    });
  }
  ~Listener() {
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
    for (int fd : held) ::close(fd);
  }
  int port() const { return server_ ? server_->port() : 0; }

  int connectTo() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  // A connection kept open for the whole test, after sending `text`.
  int hold(const std::string& text = "") {
    int fd = connectTo();
    if (!text.empty()) {
      EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    held.push_back(fd);
    return fd;
  }

  std::vector<int> held;

 private:
  std::unique_ptr<LocalServer> server_;
  std::thread thread_;
};

// Reads until the answer to one request is in (or the end, or the limit).
std::string readAnswer(int fd, std::chrono::milliseconds limit) {
  std::string in;
  char buf[4096];
  const auto deadline = Clk::now() + limit;
  while (Clk::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clk::now()).count());
    if (::poll(&p, 1, std::max(ms, 1)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    std::size_t end = in.find("\r\n\r\n");
    std::size_t len = in.find("Content-Length: ");
    if (end != std::string::npos && len != std::string::npos &&
        in.size() >= end + 4 + std::stoul(in.substr(len + 16)))
      break;
  }
  return in;
}

// Whether the server has closed the connection within the limit.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

std::string getPage(Listener& l, const char* connection = "close") {
  int fd = l.connectTo();
  std::string req = std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1:8890\r\nConnection: ") + connection + "\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Generous for a loaded machine: the read ends as soon as the answer is in.
  std::string got = readAnswer(fd, 10s);
  ::close(fd);
  return got;
}

// The held connections may each keep their place for a minute, so a page
// answered well within that came through the cap making room. The bound
// leaves a busy machine room: the 200 connections can overflow the listen
// queue, and the kernel retries a dropped handshake only after a second.
TEST(LocalServer, PageAnswersWhileManyClientsHoldConnections) {
  LocalServer::Limits limits;
  limits.requestTime = 60s;
  limits.idleTime = 60s;
  Listener l(limits);
  ASSERT_GT(l.port(), 0);
  struct Case {
    const char* what;
    std::string sent;
  } cases[] = {
      {"idle", ""},
      {"slow header", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8890\r\nX-Slow: "},
      {"kept alive", "GET /a HTTP/1.1\r\nHost: 127.0.0.1:8890\r\n\r\n"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) l.hold(c.sent);
    for (int i = 0; i < 3; ++i) {
      const auto start = Clk::now();
      std::string got = getPage(l);
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.what << ": " << got;
      EXPECT_LT(Clk::now() - start, 10s) << c.what;
    }
  }
}

// A connection that gets no thread is closed unanswered; the server goes
// on and answers the next one once threads are allowed again.
TEST(LocalServer, ConnectionWithoutAThreadIsClosedAndTheNextServed) {
  LK_EXPECT_SCENARIO_WITH_REFUSALS([]() -> std::string {
    // Only the refusal closes a connection this soon.
    LocalServer::Limits limits;
    limits.requestTime = 60s;
    limits.idleTime = 60s;
    Listener l(limits);
    if (l.port() == 0) return "no listener";
    {
      test::ThreadRefusal refusal;
      if (refusal.error()) return "refusal: " + refusal.error().message();
      int fd = l.connectTo();
      pollfd p{fd, POLLIN, 0};
      bool ended = ::poll(&p, 1, 10000) == 1;
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
      ::close(fd);
      if (!ended || !(n == 0 || (n < 0 && errno == ECONNRESET))) return "the refused connection stayed open";
    }
    std::string got = getPage(l);
    if (got.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return "the next connection: \"" + got + "\"";
    return "";
  });
}

TEST(LocalServer, RequestsMustArriveInTime) {
  LocalServer::Limits limits;
  limits.requestTime = 300ms;
  limits.idleTime = 2s;
  Listener l(limits);
  ASSERT_GT(l.port(), 0);
  int silent = l.hold();
  int slow = l.hold("GET / HTTP/1.1\r\nHost: 127.0.0.1:8890\r\n");
  EXPECT_TRUE(closedWithin(silent, 1500ms));
  EXPECT_TRUE(closedWithin(slow, 1500ms));

  // After a request, a kept-alive connection may wait for the next one.
  int kept = l.hold("GET / HTTP/1.1\r\nHost: 127.0.0.1:8890\r\n\r\n");
  EXPECT_NE(readAnswer(kept, 1000ms).find("page /"), std::string::npos);
  EXPECT_FALSE(closedWithin(kept, 800ms));
  EXPECT_TRUE(closedWithin(kept, 2500ms));
}

TEST(LocalServer, AtTheCapIdleConnectionsMakeRoomFirst) {
  LocalServer::Limits limits;
  limits.maxConnections = 3;
  Listener l(limits);
  ASSERT_GT(l.port(), 0);
  int sending = l.hold("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  int idle = l.hold("GET / HTTP/1.1\r\nHost: 127.0.0.1:8890\r\n\r\n");
  ASSERT_NE(readAnswer(idle, 1000ms).find("page /"), std::string::npos);
  int fresh = l.hold();  // counts as waiting too, and is younger
  std::this_thread::sleep_for(50ms);

  EXPECT_EQ(getPage(l).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(closedWithin(idle, 1000ms));
  EXPECT_FALSE(closedWithin(sending, 100ms));
  EXPECT_FALSE(closedWithin(fresh, 100ms));
  std::this_thread::sleep_for(50ms);  // the page's connection has ended
  int late = l.hold("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(getPage(l).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(closedWithin(fresh, 1000ms));
  EXPECT_FALSE(closedWithin(sending, 100ms));

  // With no waiting one left, the one sending longest goes.
  std::this_thread::sleep_for(50ms);
  l.hold("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(getPage(l).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(closedWithin(sending, 1000ms));
  EXPECT_FALSE(closedWithin(late, 100ms));
}

TEST(LocalServer, AnswersRefuseFraming) {
  Listener l;
  ASSERT_GT(l.port(), 0);
  std::string got = getPage(l);
  std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos) << head;
}

}  // namespace
}  // namespace lk::connect

namespace lk::connect {
namespace {

// Closing waits for the request being answered and ends idle connections, so
// no handler runs after serve() has returned (its owner may then go away).
TEST(LocalServerClose, WaitsForAnswersAndEndsIdleConnections) {
  auto l = LocalServer::listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  LocalServer& server = **l;
  std::atomic<bool> entered{false}, release{false}, returned{false};
  std::atomic<int> calls{0};
  std::thread serving([&] {
    (void)server.serve([&](const PageRequest&) {
      ++calls;
      entered = true;
      while (!release) std::this_thread::sleep_for(5ms);
      return PageAnswer{200, "text/plain", "done"};
    });
    returned = true;
  });
  auto dial = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(server.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  int idle = dial();
  int busy = dial();
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8890\r\n\r\n";
  ASSERT_EQ(::send(busy, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  for (int i = 0; i < 400 && !entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(entered);

  server.close();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned);  // the answer is still being made
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);  // the idle connection was ended
  release = true;
  serving.join();
  EXPECT_TRUE(returned);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(busy, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(got.find("done"), std::string::npos) << got;  // answered, then closed
  EXPECT_EQ(calls, 1);
  ::close(idle);
  ::close(busy);
}

}  // namespace
}  // namespace lk::connect
