// The host's own direct-connection upgrade between two nodes behind two NAT
// routers, with a relay and an identification server between them:
//
//   node A 10.1.0.2 -- router A --+
//                                  wan (10.99.0.1: relay, identification)
//   node B 10.2.0.2 -- router B --+
//
//   - without the node's own upgrade, the host alone takes the link direct;
//   - with routers that only masquerade (an early packet from the other side
//     leaves a conntrack entry that moves the later outgoing flow to another
//     port) and a relay that tells one side the other's candidates first,
//     the node's own upgrade still takes the link direct within 10 s, run
//     after run. The host's own start is off there: it would go direct at
//     pairing, before the relay has told either side anything.
// Needs root, ip and nft; skipped without them.
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "core/fake_relay.h"
#include "core/node_env.h"
#include "support/netns.h"
#include "talvocore/core/host_factory.h"

namespace lk::core::test {
namespace {

using lk::test::TwoNatLab;

// Two nodes in a fresh lab, each with a reservation on the relay.
struct LabPair {
  TwoNatLab lab;  // first, so it goes last
  std::unique_ptr<WanServers> wan;
  LabNode a, b;
  std::string aID, bID;

  // Empty on success, else why the lab could not be built. hostStarts: the
  // hosts start the upgrade on relayed connections themselves.
  std::string make(bool plain, const NodeOptions& opts, bool hostStarts = true) {
    std::string why;
    if (!lab.make(&why)) return why;
    lab.plain = plain;
    if (Error e = lab.up()) return e.message();
    wan = std::make_unique<WanServers>(lab);
    if (!wan->ok()) return "relay or identification server did not start";
    for (auto [side, ns, ip] : {std::tuple{&a, lab.na.get(), TwoNatLab::kHostA},
                                std::tuple{&b, lab.nb.get(), TwoNatLab::kHostB}}) {
      ns->enter([&, side = side, ip = ip] {
        p2p::HostTuning tuning = quietTuning();
        tuning.startHolePunch = hostStarts;
        auto n = NewNode(side->ctx, side->dir.path(), {}, p2p::HostOptions{ip, 0, nullptr, true}, opts, tuning);
        if (n) side->node = *n;
      });
      if (!side->node) return "node did not start";
    }
    aID = a.node->selfID().toString();
    bID = b.node->selfID().toString();
    for (auto* s : {&a, &b}) {
      if (Error e = s->node->UseRelay(s->ctx, wan->relay->addr())) return e.message();
    }
    return "";
  }
  // Each pairs the other by its circuit address; B dials first.
  bool pair() {
    auto codeA = PairingCode(PeerRecord{1, aID, {wan->relay->addr() + "/p2p-circuit/p2p/" + aID}});
    auto codeB = PairingCode(PeerRecord{1, bID, {wan->relay->addr() + "/p2p-circuit/p2p/" + bID}});
    auto ctx = Context::withTimeout(Context::background(), 20s);
    return codeA && codeB && b.node->Pair(ctx, *codeA).ok() && a.node->Pair(ctx, *codeB).ok();
  }
  bool startNodeUpgrades() {
    for (auto* s : {&a, &b}) {
      auto stop = s->node->StartRelayHolePunch(s->ctx, wan->relay->addr(), wan->ident->addr());
      if (!stop) return false;
      s->stops.push_back(*stop);
    }
    return true;
  }
  bool bothDirect() {
    return transportOf(*a.node, bID) == "direct QUIC" && transportOf(*b.node, aID) == "direct QUIC";
  }
  std::string events() {
    std::string out;
    for (auto* s : {&a, &b}) {
      for (const auto& e : eventsOf(*s->node)) out += (s == &a ? "A: " : "B: ") + e + "\n";
    }
    return out;
  }
  ~LabPair() {
    for (auto* s : {&a, &b}) {
      for (auto& stop : s->stops) stop();
      s->ctx->cancel();
      if (s->node) (void)s->node->Close();
      s->node.reset();
    }
    wan.reset();
  }
};

bool labUsable(std::string* why) {
  *why = lk::test::netnsUnavailable();
  if (why->empty() && !lk::test::haveNft()) *why = "needs nft";
  return why->empty();
}

TEST(HostUpgradeNatNetns, GoesDirectWithoutTheNodesOwnUpgrade) {
  if (std::string why; !labUsable(&why)) GTEST_SKIP() << why;
  LabPair lp;
  if (auto why = lp.make(false, NodeOptions{}); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(lp.pair());
  EXPECT_TRUE(eventually([&] { return lp.bothDirect(); }, 15s)) << lp.events();
  for (const auto& st : lp.b.node->Status()) {
    if (st.ID == lp.aID) {
      EXPECT_TRUE(hasPrefix(st.Remote, std::string("/ip4/") + TwoNatLab::kRouterA + "/udp/")) << st.Remote;
    }
  }
}

TEST(HostUpgradeNatNetns, OneSideLearningFirstGoesDirectBehindPlainMasquerade) {
  if (std::string why; !labUsable(&why)) GTEST_SKIP() << why;
  NodeOptions opts;
  opts.timings.holepunchTick = 1s;
  opts.timings.privateOnlyRelayGrace = 1s;
  opts.timings.sameCandidatesRetry = 2s;
  opts.timings.directDialTimeout = 4s;
  constexpr int kRuns = 10;
  int direct = 0;
  std::string report;
  for (int run = 0; run < kRuns; ++run) {
    LabPair lp;
    if (auto why = lp.make(true, opts, false); !why.empty()) GTEST_SKIP() << why;
    // B hears A's candidates at once, A hears B's three seconds later; both
    // upgrades already run when the two pair.
    lp.wan->relay->latePushTo = lp.a.node->selfID();
    lp.wan->relay->latePushDelay = 3s;
    ASSERT_TRUE(lp.startNodeUpgrades());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(lp.pair());
    bool ok = eventually([&] { return lp.bothDirect(); }, 10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    direct += ok ? 1 : 0;
    report += "run " + std::to_string(run) + ": " + (ok ? "direct" : "relayed") + " after " +
              std::to_string(took.count()) + " ms\n";
    if (!ok) report += lp.events();
  }
  std::cout << report;
  EXPECT_GE(direct, 9) << report;
}

}  // namespace
}  // namespace lk::core::test
