#pragma once
// Managers on in-memory peers for the forwarding tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "forward/loopback_peers.h"
#include "forward/peer_doubles.h"
#include "support/eventually.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "talvocore/forward/manager.h"

#include "talvocore/forward/protocols.h"

namespace lk::forward::test {

using lk::test::freeTcpPort;
using lk::test::freeUdpPort;
using lk::test::TempDir;
using lk::test::readAll;
using lk::test::writeAll;

using lk::test::eventually;

inline ManagerOptions fastOptions() {
  ManagerOptions o;
  o.timings.open = std::chrono::seconds(3);
  o.timings.dial = std::chrono::seconds(2);
  return o;
}

// One node of the fake network with its state folder and manager.
struct Peer {
  std::shared_ptr<FakeNode> node;
  TempDir dir;
  std::shared_ptr<Manager> m;
  std::string id() const { return node->idText(); }

  void writeRules(const std::vector<Service>& services, const std::vector<Forward>& forwards = {}) {
    writeAll(dir.file("application.json"), encodeDiskConfig(services, forwards));
  }
  void start(ManagerOptions opt = fastOptions()) {
    auto r = NewManager(Context::background(), node, dir.path(), opt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    m = *r;
  }
  // Adds a forward on a free loopback port and returns that port.
  std::uint16_t forward(const std::string& id, const std::string& proto, const Peer& to, const std::string& service) {
    std::uint16_t port = proto == "tcp" ? freeTcpPort() : freeUdpPort();
    Error e = m->AddForward(id, proto, "127.0.0.1:" + std::to_string(port), to.id(), service);
    EXPECT_FALSE(e) << e.message();
    return port;
  }
};

struct Net {
  FakeNet net;  // declared first: its handler threads end last
  Peer a, b, c;
  Net() {
    for (Peer* p : {&a, &b, &c}) p->node = net.addNode();
    FakeNet::pairBoth(*a.node, *b.node);
    FakeNet::pairBoth(*a.node, *c.node);
    FakeNet::pairBoth(*b.node, *c.node);
  }
  ~Net() {
    for (Peer* p : {&a, &b, &c}) {
      if (p->m) p->m->Close();
    }
    for (Peer* p : {&a, &b, &c}) p->m.reset();
  }
};

// Holds back every stream a node opens, or whatever else calls its hook,
// until released. Declare it before the peers, so that it outlives the node
// or manager that calls it.
class OpenGate {
 public:
  void install(FakeNode& node) { node.beforeOpen = hook(); }
  std::function<void()> hook() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    };
  }
  // Whether an opening was held within the limit.
  bool waitHeld(Duration limit = std::chrono::seconds(3)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return held_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};

inline std::shared_ptr<TcpConn> dialLocal(std::uint16_t port) {
  auto c = TcpConn::dial("127.0.0.1:" + std::to_string(port), Context::background(), std::chrono::seconds(2));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

}  // namespace lk::forward::test
