#include "connect/app/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/beast/http.hpp>

#include "connect/common/connection_cap.h"

namespace lk::connect {

// Every open connection with what it is doing, under the cap. A connection
// thread removes its entry before it closes its socket, so a socket found
// here is still open and may be shut down.
struct LocalServer::Registry {
  using State = ConnectionCap<int>::State;  // for a request / within one / answering one

  explicit Registry(int cap) : conns(static_cast<std::size_t>(std::max(cap, 1))) {}

  std::mutex mu;
  std::condition_variable ended;
  ConnectionCap<int> conns;
  int threads = 0;  // connection threads still running (also ones pushed out of conns)

  // Registers a new connection, making room when the cap is reached; nothing
  // when every connection is being answered.
  std::optional<std::uint64_t> admit(int fd) {
    std::lock_guard lk(mu);
    auto a = conns.admit(fd, std::chrono::steady_clock::now());
    if (a.pushedOut) ::shutdown(*a.pushedOut, SHUT_RDWR);  // its thread sees the end and closes it
    return a.id;
  }

  void set(std::uint64_t id, State s) {
    std::lock_guard lk(mu);
    conns.set(id, s, std::chrono::steady_clock::now());
  }

  void remove(std::uint64_t id) {
    std::lock_guard lk(mu);
    conns.remove(id);
  }

  void threadStarted() {
    std::lock_guard lk(mu);
    ++threads;
  }
  void threadEnded() {
    std::lock_guard lk(mu);
    if (--threads == 0) ended.notify_all();
  }
  // Ends every connection that is not being answered and waits for every
  // connection thread, so nothing calls the handler after serve() returns.
  void drain() {
    std::unique_lock lk(mu);
    // A connection that finishes its answer waits for the next request:
    // look again until every thread has ended.
    while (threads > 0) {
      conns.forEach([](int fd, State s) {
        if (s != State::Busy) ::shutdown(fd, SHUT_RDWR);
      });
      ended.wait_for(lk, std::chrono::milliseconds(50));
    }
  }
};

namespace {

using State = LocalServer::Registry::State;

namespace http = boost::beast::http;
using Clk = std::chrono::steady_clock;

constexpr std::size_t kHeaderLimit = 16 * 1024;

int msLeft(Clk::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clk::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Reads what is available before the deadline: >0 bytes, 0 at end of input,
// -1 on error or time-out.
ssize_t readSome(int fd, char* buf, std::size_t n, Clk::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ms = msLeft(deadline);
    if (ms == 0) return -1;
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

bool writeAll(int fd, std::string_view data, Clk::time_point deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int ms = msLeft(deadline);
    if (ms == 0) return false;
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string responseText(const PageAnswer& a, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " ";
  out.append(http::obsolete_reason(static_cast<http::status>(a.status)));
  out += "\r\n";
  if (!a.contentType.empty()) out += "Content-Type: " + a.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  // The page and its answers are never shown inside another site's frame.
  out += "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";
  out += "\r\n";
  out += a.body;
  return out;
}

void serveConnection(int fd, const LocalServer::Handler& handler, const LocalServer::Limits& limits,
                     LocalServer::Registry& registry, std::uint64_t id) {
  std::string buf;
  char chunk[8192];
  // A new connection has to bring its request as quickly as any started one.
  bool fresh = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kMaxRequestBody);
    parser.eager(true);
    bool started = !buf.empty();
    Clk::time_point deadline = Clk::now() + (started || fresh ? limits.requestTime : limits.idleTime);
    fresh = false;
    registry.set(id, started ? State::Reading : State::Waiting);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      if (!buf.empty()) {
        std::size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
        buf.erase(0, used);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          break;
        }
        if (parser.is_done()) break;
        if (used > 0 && !buf.empty()) continue;
      }
      ssize_t n = readSome(fd, chunk, sizeof chunk, deadline);
      if (n <= 0) {
        if (n == 0 && !started) return;  // the client closed between requests
        if (n == 0) {
          parser.put_eof(ec);
          if (!ec && parser.is_done()) break;
        }
        return;  // time-out, reset, or a request cut short
      }
      if (!started) {
        started = true;
        deadline = Clk::now() + limits.requestTime;
        registry.set(id, State::Reading);
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (ec) {
      PageAnswer bad{400, "text/plain; charset=utf-8", "bad request\n"};
      if (ec == http::error::body_limit) bad = {413, "text/plain; charset=utf-8", "request too large\n"};
      if (ec == http::error::header_limit) bad = {431, "text/plain; charset=utf-8", "headers too large\n"};
      writeAll(fd, responseText(bad, false), Clk::now() + limits.writeTime);
      return;
    }
    registry.set(id, State::Busy);
    auto& req = parser.get();
    PageRequest pr;
    pr.method = std::string(req.method_string());
    pr.target = std::string(req.target());
    pr.host = std::string(req[http::field::host]);
    pr.marker = req["X-LK"] == "1";
    pr.body = std::move(req.body());
    bool keepAlive = req.keep_alive();
    PageAnswer a = handler(pr);
    if (!writeAll(fd, responseText(a, keepAlive), Clk::now() + limits.writeTime) || !keepAlive) return;
  }
}

}  // namespace

LocalServer::LocalServer(int fd, int port, Limits limits)
    : fd_(fd), port_(port), limits_(limits), registry_(std::make_shared<Registry>(limits.maxConnections)) {}

Result<std::unique_ptr<LocalServer>> LocalServer::listen(const std::string& ip, int port) {
  return listen(ip, port, Limits{});
}

Result<std::unique_ptr<LocalServer>> LocalServer::listen(const std::string& ip, int port, Limits limits) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Errno(errno, "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    return Error::New("listen tcp " + ip + ":" + std::to_string(port) + ": bad address");
  }
  const std::string where = "tcp " + ip + ":" + std::to_string(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return Error::Errno(e, "listen", where);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::unique_ptr<LocalServer>(new LocalServer(fd, ntohs(sa.sin_port), limits));
}

LocalServer::~LocalServer() { close(); }

void LocalServer::close() {
  // Called from another thread than serve(): one exchange, so that only one
  // caller closes the socket and serve() sees the change.
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

Error LocalServer::serve(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  for (;;) {
    int fd = fd_.load();
    if (fd < 0) {
      registry_->drain();
      connections_.wait();
      return Error::New("server closed");
    }
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      Error e = Error::Errno(errno, "accept");
      registry_->drain();
      connections_.wait();
      return e;
    }
    std::optional<std::uint64_t> id = registry_->admit(c);
    if (!id) {
      ::close(c);  // every connection is being answered
      continue;
    }
    registry_->threadStarted();
    Error started = connections_.spawn([c, shared, limits = limits_, registry = registry_, id = *id] {
      serveConnection(c, *shared, limits, *registry, id);
      registry->remove(id);
      ::close(c);
      registry->threadEnded();
    });
    if (started) {
      // No thread to serve it: this connection is refused, the next one is
      // served.
      registry_->remove(*id);
      ::close(c);
      registry_->threadEnded();
    }
  }
}

}  // namespace lk::connect
