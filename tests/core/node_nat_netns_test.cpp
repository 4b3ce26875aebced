// Two nodes behind two NAT routers, a relay and an identification server on
// the "internet" between them, all in network namespaces the test makes
// (held by descriptors only, so nothing outlives the test process):
//
//   node A 10.1.0.2 -- 10.1.0.1 router A 10.99.1.2 --+
//                                                     wan (10.99.0.1: relay, identification)
//   node B 10.2.0.2 -- 10.2.0.1 router B 10.99.2.2 --+
//
// The routers masquerade outgoing traffic and drop unsolicited incoming
// traffic, like home routers. The nodes reach each other through the relay,
// learn each other's router endpoints through it, and punch through both
// NATs; then the path between the routers is cut and restored.
// Needs root, ip and nft; skipped without them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "core/fake_relay.h"
#include "core/node_env.h"
#include "support/netns.h"
#include "talvocore/core/host_factory.h"

namespace lk::core::test {
namespace {

using lk::test::TwoNatLab;

// Keeps every event of a node: the feed itself holds only 64 lines.
class EventLog {
 public:
  explicit EventLog(std::vector<Node*> nodes) : nodes_(std::move(nodes)), t_([this] { run(); }) {}
  ~EventLog() {
    stop_ = true;
    t_.join();
  }
  std::size_t count(Node& n, const std::string& prefix) {
    drain();
    std::lock_guard lock(mu_);
    std::size_t k = 0;
    for (const auto& [who, line] : lines_) k += who == &n && hasPrefix(line, prefix) ? 1 : 0;
    return k;
  }
  std::size_t count(const std::string& prefix) {
    std::size_t k = 0;
    for (auto* n : nodes_) k += count(*n, prefix);
    return k;
  }
  std::string dump() {
    drain();
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [who, line] : lines_) out += (who == nodes_[0] ? "A: " : "B: ") + line + "\n";
    return out;
  }

 private:
  void drain() {
    std::lock_guard lock(mu_);
    for (auto* n : nodes_) {
      while (auto line = n->events().take()) lines_.emplace_back(n, *line);
    }
  }
  void run() {
    while (!stop_) {
      drain();
      std::this_thread::sleep_for(20ms);
    }
  }
  std::vector<Node*> nodes_;
  std::mutex mu_;
  std::vector<std::pair<Node*, std::string>> lines_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

std::string reportOf(const std::string& peer, const std::string& transport) {
  return "{\"peers\":[{\"peer_id\":\"" + peer + "\",\"transport\":\"" + transport + "\"}]}\n";
}

TEST(NodeNatNetns, RelayedThenPunchedThroughTwoNatsThenFallbackAndRecovery) {
  if (auto why = lk::test::netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!lk::test::haveNft()) GTEST_SKIP() << "needs nft";
  // Declared first so it goes last: every socket is closed before the
  // namespaces are let go.
  TwoNatLab lab;
  if (std::string why; !lab.make(&why)) GTEST_SKIP() << why;
  if (Error e = lab.up()) FAIL() << e.message();

  StreamRecorder reports{realClock()};
  WanServers wan(lab);
  ASSERT_TRUE(wan.ok());
  auto& relay = wan.relay;
  auto& ident = wan.ident;
  relay->host->SetStreamHandler(kConnectionReportProtocol, reports.handler());

  // The schedule of the upgrade shortened; a cut path shows within 3 s.
  NodeOptions opts;
  opts.timings.holepunchTick = 1s;
  opts.timings.privateOnlyRelayGrace = 1s;
  opts.timings.sameCandidatesRetry = 2s;
  opts.timings.directDialTimeout = 4s;
  p2p::HostTuning tuning = quietTuning();
  tuning.startHolePunch = false;  // the node's own upgrade is under test
  tuning.quic.maxIdleTimeout = 3s;
  tuning.quic.keepAlivePeriod = 500ms;
  LabNode a, b;
  for (auto [side, ns, ip] : {std::tuple{&a, lab.na.get(), "10.1.0.2"}, std::tuple{&b, lab.nb.get(), "10.2.0.2"}}) {
    ns->enter([&, side = side, ip = ip] {
      auto n = NewNode(side->ctx, side->dir.path(), {}, p2p::HostOptions{ip, 0, nullptr, true}, opts, tuning);
      ASSERT_TRUE(n.ok()) << n.error().message();
      side->node = *n;
    });
  }
  ASSERT_TRUE(a.node && b.node);
  auto cleanup = [&] {
    for (auto* s : {&a, &b}) {
      for (auto& stop : s->stops) stop();
      s->ctx->cancel();
      (void)s->node->Close();
      s->node.reset();
    }
    relay.reset();
    ident.reset();
  };
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{cleanup};
  std::string aID = a.node->selfID().toString(), bID = b.node->selfID().toString();
  EventLog log({a.node.get(), b.node.get()});

  // Both reserve; each knows the other only by its circuit address.
  ASSERT_FALSE(a.node->UseRelay(a.ctx, relay->addr()));
  ASSERT_FALSE(b.node->UseRelay(b.ctx, relay->addr()));
  auto codeA = PairingCode(PeerRecord{1, aID, {relay->addr() + "/p2p-circuit/p2p/" + aID}});
  auto codeB = PairingCode(PeerRecord{1, bID, {relay->addr() + "/p2p-circuit/p2p/" + bID}});
  ASSERT_TRUE(codeA.ok() && codeB.ok());
  auto ctx = Context::withTimeout(Context::background(), 20s);
  ASSERT_TRUE(b.node->Pair(ctx, *codeA).ok());
  ASSERT_TRUE(a.node->Pair(ctx, *codeB).ok());
  ASSERT_TRUE(eventually([&] { return transportOf(*a.node, bID) == "relay"; }, 15s));
  ASSERT_TRUE(eventually([&] { return transportOf(*b.node, aID) == "relay"; }, 15s));

  auto reporter = a.node->StartConnectionReporter(a.ctx, relay->addr());
  ASSERT_TRUE(reporter.ok()) << reporter.error().message();
  a.stops.push_back(*reporter);
  auto lastReportIs = [&](const std::string& want) {
    return eventually([&] { return reports.count() && reports.all().back().data == want; }, 20s);
  };
  EXPECT_TRUE(lastReportIs(reportOf(bID, "relay")));

  // The upgrade: each learns the other's router endpoint from the relay.
  for (auto* s : {&a, &b}) {
    auto stop = s->node->StartRelayHolePunch(s->ctx, relay->addr(), ident->addr());
    ASSERT_TRUE(stop.ok()) << stop.error().message();
    s->stops.push_back(*stop);
  }
  auto bothDirect = [&] {
    return transportOf(*a.node, bID) == "direct QUIC" && transportOf(*b.node, aID) == "direct QUIC";
  };
  ASSERT_TRUE(eventually(bothDirect, 25s)) << log.dump();
  for (const auto& st : b.node->Status()) {
    if (st.ID == aID) {
      EXPECT_TRUE(hasPrefix(st.Remote, "/ip4/10.99.1.2/udp/")) << st.Remote;
    }
  }
  // The dial that went direct posts its event once it has returned.
  EXPECT_TRUE(eventually([&] { return log.count("holepunch DIRECT QUIC established peer=") >= 1; }, 5s))
      << log.dump();
  EXPECT_TRUE(lastReportIs(reportOf(bID, "direct")));
  // The two nodes talk over the punched path.
  auto pong = [&](Node& from, const std::string& to) {
    auto s = from.OpenPeerStream(Context::withTimeout(Context::background(), 5s), to, kManualProtocol);
    if (!s) return std::string("<open: ") + s.error().message() + ">";
    (void)(*s)->SetDeadline(deadlineIn(5s));
    (void)writeString(**s, "{\"type\":\"ping\"}\n");
    (void)(*s)->CloseWrite();
    auto got = readUpTo(**s, 4096);
    (void)(*s)->Close();
    return got.ok() ? *got : "<read: " + got.error().message() + ">";
  };
  EXPECT_EQ(pong(*a.node, bID), "{\"type\":\"pong\",\"text\":\"from " + bID + "\"}\n");

  // Cut: the direct connection times out and the relay carries the link again.
  const std::string attempt = "holepunch direct QUIC attempt peer=";
  std::size_t attemptsBeforeCut = log.count(attempt);
  if (Error e = lab.cut()) FAIL() << e.message();
  ASSERT_TRUE(eventually([&] { return transportOf(*b.node, aID) == "relay"; }, 15s)) << log.dump();
  const std::string lost = "holepunch DIRECT QUIC lost peer=";
  EXPECT_TRUE(eventually([&] {
    return log.count(*b.node, lost + aID + "; relay fallback active, recovery scheduled") == 1;
  })) << log.dump();
  EXPECT_TRUE(lastReportIs(reportOf(bID, "relay")));
  EXPECT_EQ(pong(*b.node, aID), "{\"type\":\"pong\",\"text\":\"from " + aID + "\"}\n");
  // Recovery keeps trying while the path is gone; the attempts fail (their
  // events are kept once per distinct text) and the relay stays in use.
  EXPECT_TRUE(eventually([&] { return log.count(attempt) > attemptsBeforeCut; }, 10s)) << log.dump();
  std::this_thread::sleep_for(opts.timings.directDialTimeout + 500ms);
  EXPECT_EQ(transportOf(*b.node, aID), "relay");
  EXPECT_EQ(transportOf(*a.node, bID), "relay");
  EXPECT_GE(log.count("holepunch direct QUIC failed peer="), 1u) << log.dump();

  // The path returns: the next attempt goes direct again.
  std::size_t established = log.count("holepunch DIRECT QUIC established peer=");
  if (Error e = lab.restore()) FAIL() << e.message();
  ASSERT_TRUE(eventually(bothDirect, 20s)) << log.dump();
  EXPECT_TRUE(eventually([&] { return log.count("holepunch DIRECT QUIC established peer=") > established; }))
      << log.dump();
  EXPECT_TRUE(lastReportIs(reportOf(bID, "direct")));
  EXPECT_EQ(pong(*b.node, aID), "{\"type\":\"pong\",\"text\":\"from " + aID + "\"}\n");
}

}  // namespace
}  // namespace lk::core::test
