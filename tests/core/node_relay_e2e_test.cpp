// Real nodes on 127.0.0.1 through an independent circuit relay (the js-libp2p
// relay of tests/fixtures/jsp2p): reservation, a pairing reached through the
// circuit, and the reservation lapsing when the relay goes away.
#include <gtest/gtest.h>

#include "base/text.h"
#include "core/node_env.h"
#include "p2p/jsp2p.h"
#include "talvocore/core/host_factory.h"

namespace lk::core::test {
namespace {

using p2p::testing::JsPeer;

struct Side {
  void start() {
    p2p::HostTuning tuning = peerHostTuning();
    tuning.portMapping = false;
    ctx = Context::withCancel(Context::background());
    auto n = NewNode(ctx, dir.path(), {}, p2p::HostOptions{"127.0.0.1", 0, nullptr, true}, NodeOptions{}, tuning);
    ASSERT_TRUE(n.ok()) << n.error().message();
    node = *n;
  }
  ~Side() {
    if (!node) return;
    ctx->cancel();
    (void)node->Close();
  }
  PeerStatus statusOf(const std::string& peer) const {
    for (const auto& st : node->Status()) {
      if (st.ID == peer) return st;
    }
    return {};
  }
  lk::test::TempDir dir;
  ContextPtr ctx;
  NodePtr node;
};

ContextPtr within(Duration d = 30s) { return Context::withTimeout(Context::background(), d); }

TEST(NodeRelayEndToEnd, ReserveReachThroughTheRelayAndLapse) {
  if (!JsPeer::available()) GTEST_SKIP() << "js-libp2p not installed (scripts/setup.sh)";
  auto relay = std::make_unique<JsPeer>();
  ASSERT_FALSE(relay->start({"--relay"}));
  std::string relayAddr = relay->addrs.at(0);
  Side a, b;
  a.start();
  b.start();
  std::string aID = a.node->selfID().toString();

  ASSERT_FALSE(a.node->UseRelay(a.ctx, relayAddr));
  std::string circuit = relayAddr + "/p2p-circuit/p2p/" + aID;
  EXPECT_EQ(a.node->relayAddresses(), std::vector<std::string>{circuit});
  auto st = a.node->RelayStatus(relayAddr);
  EXPECT_TRUE(st.ReservationActive);
  EXPECT_TRUE(st.Connected);
  EXPECT_GT(st.ReservationExpires, std::chrono::system_clock::now());
  auto rec = a.node->PairingInfo();
  ASSERT_TRUE(rec.ok());
  EXPECT_NE(std::find(rec->Addrs.begin(), rec->Addrs.end(), circuit), rec->Addrs.end());

  // B knows A only by its circuit address; A knows B's record.
  auto code = PairingCode(PeerRecord{1, aID, {circuit}});
  ASSERT_TRUE(code.ok());
  auto bRec = b.node->PairingInfo();
  ASSERT_TRUE(bRec.ok());
  ASSERT_FALSE(a.node->Peers->Add(*bRec));
  ASSERT_TRUE(b.node->Pair(within(), *code).ok());
  ASSERT_TRUE(eventually([&] { return b.statusOf(aID).Connected; }, 20s));
  EXPECT_EQ(b.statusOf(aID).Transport, "relay");
  EXPECT_NE(b.statusOf(aID).Remote.find("/p2p-circuit"), std::string::npos);

  // The relay goes away: the reservation is no longer active.
  relay.reset();
  ASSERT_TRUE(eventually([&] { return !a.node->RelayStatus(relayAddr).ReservationActive; }, 20s));
  ASSERT_TRUE(eventually([&] { return !a.node->RelayStatus(relayAddr).LastError.empty(); }, 20s));
  EXPECT_TRUE(hasPrefix(a.node->RelayStatus(relayAddr).LastError, "connect relay: "))
      << a.node->RelayStatus(relayAddr).LastError;
}

}  // namespace
}  // namespace lk::core::test
