#pragma once
// A node on a fake host in a fake fabric, with a virtual clock, for the node's
// unit tables. Several NodeEnvs may share one fabric and clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_host.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "talvocore/core/node.h"
#include "talvocore/core/stream_util.h"

namespace lk::core::test {

using namespace std::chrono_literals;

// I/O limits short enough for tests; the schedule keeps its real values and
// runs on the virtual clock.
inline Timings testTimings() {
  Timings t;
  t.pairDialTimeout = 300ms;
  t.reconnectDialTimeout = 300ms;
  t.refreshPeerTimeout = 2s;
  t.refreshStreamDeadline = 1s;
  t.connectivityWriteDeadline = 1s;
  t.manualDeadline = 1s;
  t.relayStepTimeout = 2s;
  t.relayConnectTimeout = 1s;
  t.identifyTimeout = 2s;
  t.identifyDeadline = 1s;
  t.publishOpenTimeout = 2s;
  t.publishDeadline = 1s;
  t.pushReadDeadline = 1s;
  t.directDialTimeout = 500ms;
  t.reportOpenTimeout = 1s;
  t.reportWriteDeadline = 1s;
  return t;
}

struct NodeEnv {
  explicit NodeEnv(FakeClock& clock, FakeFabric& fabric, Timings t = testTimings()) : clock(clock), fabric(fabric) {
    timings = t;
  }
  ~NodeEnv() { stop(); }

  NodePtr start(std::vector<std::string> extras = {}) {
    auto n = NewNode(
        ctx, dir.path(), std::move(extras),
        [this](const ContextPtr&, const p2p::PrivateKey& key) -> Result<p2p::HostPtr> {
          host = std::make_shared<FakeHost>(p2p::PeerID::fromPublicKey(key.publicKey()), clock, &fabric);
          return p2p::HostPtr(host);
        },
        NodeOptions{timings, &clock, nullptr});
    EXPECT_TRUE(n.ok()) << n.error().message();
    node = n.ok() ? *n : nullptr;
    if (node) {
      // The reconnect loop's first pass is done once both loops of every
      // running node wait on the clock; tests then own the connections.
      running = true;
      int nodes = ++runningNodes()[&clock];
      clock.waitForSleepers(2 * nodes);
    }
    return node;
  }
  void stop() {
    ctx->cancel();
    node.reset();
    if (host) (void)host->Close();
    if (running) --runningNodes()[&clock];
    running = false;
  }
  static std::map<FakeClock*, int>& runningNodes() {
    static std::map<FakeClock*, int> m;
    return m;
  }
  bool running = false;
  std::string id() const { return node->selfID().toString(); }
  std::string code() const {
    auto c = node->Code();
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : "";
  }

  FakeClock& clock;
  FakeFabric& fabric;
  Timings timings;
  lk::test::TempDir dir;
  ContextPtr ctx = Context::withCancel(Context::background());
  std::shared_ptr<FakeHost> host;
  NodePtr node;
};

// Polls (real time) until pred holds.
using lk::test::eventually;

// Records what arrives on a protocol of a fake server host: each stream read
// to its end, with the virtual time of arrival.
struct StreamRecorder {
  struct Item {
    std::string data;
    MonoTime at;
    p2p::PeerID from;
  };
  explicit StreamRecorder(Clock& clock, std::string reply = "") : clock(clock), reply(std::move(reply)) {}
  p2p::Host::StreamHandler handler() {
    return [this](p2p::StreamPtr s) {
      (void)s->SetReadDeadline(deadlineIn(2s));
      auto got = readUpTo(*s, 1 << 20);
      if (!reply.empty()) (void)writeString(*s, reply);
      (void)s->Close();
      std::lock_guard lock(mu);
      items.push_back({got.ok() ? *got : "<error>", clock.now(), s->Connection()->RemotePeer()});
      cv.notify_all();
    };
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return items.size() >= n; });
  }
  std::vector<Item> all() {
    std::lock_guard lock(mu);
    return items;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return items.size();
  }

  Clock& clock;
  std::string reply;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Item> items;
};

inline std::vector<std::string> eventsOf(Node& n) { return n.events().snapshot(); }
// The node's view of its link to peer: "relay", "direct QUIC", ... or "".
inline std::string transportOf(Node& n, const std::string& peer) {
  for (const auto& st : n.Status()) {
    if (st.ID == peer) return st.Transport;
  }
  return "";
}
inline bool hasEvent(Node& n, const std::string& line) {
  auto ev = eventsOf(n);
  return std::find(ev.begin(), ev.end(), line) != ev.end();
}

}  // namespace lk::core::test
