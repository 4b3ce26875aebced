#pragma once
// Real nodes on 127.0.0.1 for the facade's tests: the facade's own node, and
// a second node acting as a home server with a "larkspan" service in front of
// a small HTTP server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "lkp2p/node_facade.h"
#include "support/eventually.h"
#include "support/net.h"
#include "support/step_clock.h"
#include "support/temp_dir.h"
#include "talvocore/core/host_factory.h"
#include "talvocore/forward/node_access.h"
#include "talvocore/forward/registry.h"

namespace lk::lkp2p::test {

using namespace std::chrono_literals;

using lk::test::eventually;
using lk::test::StepClock;

// The facade's own builder on 127.0.0.1, without port mapping.
inline NewNodeFn localBuilder(core::NodeOptions no = {}) {
  p2p::HostTuning tuning = core::peerHostTuning();
  tuning.portMapping = false;
  return nodeBuilder({"127.0.0.1", 0, nullptr, true}, tuning, no);
}

inline Result<core::NodePtr> localNode(const ContextPtr& ctx, const std::string& dir,
                                       std::shared_ptr<core::AnsweredPeers> answered = nullptr) {
  return localBuilder()(ctx, dir, std::move(answered));
}

// Options for a facade on 127.0.0.1 whose relay never answers.
inline NodeFacadeOptions localOptions(Clock* clock = &realClock()) {
  NodeFacadeOptions o;
  o.clock = clock;
  o.newNode = localNode;
  o.relayAddress = [] { return std::string(); };
  o.identificationAddress = [] { return std::string(); };
  o.useRelay = [](const core::NodePtr&, const ContextPtr&, const std::string&) {
    return Error::New("reserve relay: refused");
  };
  return o;
}

// Answers every HTTP request with "HTTP/1.0 200 OK" and the body "home".
class HttpServer {
 public:
  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted++;
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        const std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nhome";
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  ~HttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::atomic<int> accepted{0};  // connections so far

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
};

// GET / on 127.0.0.1:port; the whole answer, "" when the connection fails.
inline std::string httpGet(int port) {
  return lk::test::tcpExchange(static_cast<std::uint16_t>(port), "GET / HTTP/1.0\r\nHost: x\r\n\r\n");
}

// A second node with the "larkspan" service in front of an HTTP server,
// open to the listed peers.
struct HomeServer {
  ::lk::test::TempDir dir;
  HttpServer http;
  ContextPtr ctx = Context::withCancel(Context::background());
  core::NodePtr node;
  std::shared_ptr<forward::Manager> manager;

  void startNode() {
    auto n = localNode(ctx, dir.path());
    ASSERT_TRUE(n.ok()) << n.error().message();
    node = *n;
  }
  // The service's allowed peers must be paired already.
  void startManager(const std::vector<std::string>& allowed) {
    if (!allowed.empty()) {
      forward::Service s{"larkspan", "tcp", "127.0.0.1:" + std::to_string(http.port()), allowed};
      ::lk::test::writeAll(dir.file(forward::kApplicationFile), forward::encodeDiskConfig({s}, {}));
    }
    auto m = forward::NewManager(ctx, node, dir.path());
    ASSERT_TRUE(m.ok()) << m.error().message();
    manager = *m;
  }
  std::string id() const { return node->selfID().toString(); }
  ~HomeServer() {
    if (manager) (void)manager->Close();
    manager.reset();
    ctx->cancel();
    if (node) (void)node->Close();
  }
};

}  // namespace lk::lkp2p::test
