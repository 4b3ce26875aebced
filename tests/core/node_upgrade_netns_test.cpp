// Relayed to direct: two real nodes and a relay of our own in a private
// network namespace made by the test (10.77.0.0/24 on its own link, so the
// nodes' addresses are direct candidates). The relay bridges the circuit and
// forwards each node's published candidates to its neighbours; the nodes
// then dial each other directly. Needs CAP_SYS_ADMIN; skipped without it.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "core/fake_relay.h"
#include "core/node_env.h"
#include "talvocore/core/host_factory.h"

namespace lk::core::test {
namespace {

// Runs fn on a thread that first enters a fresh network namespace with the
// given addresses on its loopback link. Sockets made there stay in it; the
// namespace goes with the last of them.
bool inFreshNetns(const std::vector<std::string>& addrs, const std::function<void()>& fn, std::string* why) {
  bool ok = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      *why = "unshare(CLONE_NEWNET) refused";
      return;
    }
    std::string cmd = "ip link set lo up";
    for (const auto& a : addrs) cmd += " && ip addr add " + a + "/24 dev lo";
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0) {
      *why = "ip could not set up the namespace";
      return;
    }
    fn();
    ok = true;
  });
  t.join();
  return ok;
}

TEST(NodeUpgradeNetns, RelayedPeersGoDirectWithPublishedCandidates) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::unique_ptr<FakeRelay> relay;
  struct Side {
    lk::test::TempDir dir;
    ContextPtr ctx = Context::withCancel(Context::background());
    NodePtr node;
  } a, b;
  std::string why;
  bool made = inFreshNetns({"10.77.0.1", "10.77.0.2", "10.77.0.3"}, [&] {
    relay = std::make_unique<FakeRelay>("10.77.0.1");
    p2p::HostTuning t = peerHostTuning();
    t.portMapping = false;
    t.startHolePunch = false;  // the node's own upgrade is under test
    for (auto [side, ip] : {std::pair{&a, "10.77.0.2"}, std::pair{&b, "10.77.0.3"}}) {
      auto n = NewNode(side->ctx, side->dir.path(), {}, p2p::HostOptions{ip, 0, nullptr, true}, NodeOptions{}, t);
      if (n.ok()) side->node = *n;
    }
  }, &why);
  if (!made) GTEST_SKIP() << why;
  ASSERT_TRUE(relay && relay->host && a.node && b.node);
  relay->forwardPublications = true;
  relay->expire = unixIn(1h);
  std::string aID = a.node->selfID().toString(), bID = b.node->selfID().toString();
  auto ctx = Context::withTimeout(Context::background(), 30s);

  // Both reserve; each knows the other by its circuit address only.
  ASSERT_FALSE(a.node->UseRelay(a.ctx, relay->addr()));
  ASSERT_FALSE(b.node->UseRelay(b.ctx, relay->addr()));
  auto codeA = PairingCode(PeerRecord{1, aID, {relay->addr() + "/p2p-circuit/p2p/" + aID}});
  auto codeB = PairingCode(PeerRecord{1, bID, {relay->addr() + "/p2p-circuit/p2p/" + bID}});
  ASSERT_TRUE(codeA.ok() && codeB.ok());
  ASSERT_TRUE(b.node->Pair(ctx, *codeA).ok());
  ASSERT_TRUE(a.node->Pair(ctx, *codeB).ok());
  auto transportOf = [](Node& n, const std::string& peer) {
    for (const auto& st : n.Status()) {
      if (st.ID == peer) return st.Transport;
    }
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return transportOf(*b.node, aID) == "relay"; }, 15s));

  auto stopA = a.node->StartRelayHolePunch(a.ctx, relay->addr(), "");
  auto stopB = b.node->StartRelayHolePunch(b.ctx, relay->addr(), "");
  ASSERT_TRUE(stopA.ok() && stopB.ok());
  // Private candidates only: the dial waits 6 s after the peer was first seen relayed.
  ASSERT_TRUE(eventually([&] { return transportOf(*b.node, aID) == "direct QUIC"; }, 25s)) << [&] {
    std::string all;
    for (const auto& e : eventsOf(*b.node)) all += e + "\n";
    return all;
  }();
  auto established = [&] {
    for (auto* n : {a.node.get(), b.node.get()}) {
      for (const auto& e : eventsOf(*n)) {
        if (hasPrefix(e, "holepunch DIRECT QUIC established peer=")) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually(established, 15s));

  (*stopA)();
  (*stopB)();
  for (auto* s : {&a, &b}) {
    s->ctx->cancel();
    (void)s->node->Close();
    s->node.reset();
  }
  relay.reset();
}

}  // namespace
}  // namespace lk::core::test
