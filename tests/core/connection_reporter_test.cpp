/*
 * Tests the connection reporter at three levels: the report text and its signature, the snapshot
 * taken from node a's connections, and the send rules of reportIfNeeded. The last test goes
 * through the node's own start and stop entry points. Every test shares one fake fabric: nodes a
 * and b and a relay host, whose recording handler collects each report stream that a opens. Time
 * moves only when a test advances the fake clock.
 */
#include "talvocore/core/connection_reporter.h"

#include <gtest/gtest.h>

#include "core/node_env.h"

namespace lk::core::test {
namespace {

TEST(ConnectionReport, LineAndSignature) {
  // With no items the line is still a JSON object with an empty array, ending in a newline, and
  // the signature is empty.
  EXPECT_EQ(connectionReportLine({}), "{\"peers\":[]}\n");
  EXPECT_EQ(reportSignature({}), "");
  std::vector<PeerConnectionReportItem> items = {{"A<", "direct"}, {"B", "relay"}};
  EXPECT_EQ(connectionReportLine(items),
            "{\"peers\":[{\"peer_id\":\"A\\u003c\",\"transport\":\"direct\"},{\"peer_id\":\"B\",\"transport\":\"relay\"}]}\n");
  EXPECT_EQ(reportSignature(items), "A<=direct;B=relay;");
}

class ReporterTest : public ::testing::Test {
 protected:
  // The relay joins the same fabric and records every report stream opened to it. relayAddr adds
  // /p2p/<id> to its listen address.
  void SetUp() override {
    a.start();
    b.start();
    relay = std::make_shared<FakeHost>(newPeerID(), clock, &fabric);
    relay->SetStreamHandler(kConnectionReportProtocol, reports.handler());
    relayAddr = relay->listenAddr.toString() + "/p2p/" + relay->ID().toString();
  }
  // Node threads and handler threads end before the members they use go.
  void TearDown() override {
    a.stop();
    b.stop();
    fabric.waitIdle();
  }
  // Adds an unlimited connection from a to the relay. Callers pass the open time so that a
  // reconnect can be told apart from the old connection.
  std::shared_ptr<FakeConn> connectRelay(WallTime opened) {
    return a.host->addConn(relay->ID(), relay->listenAddr, false, opened);
  }
  // Wires a reporter to node a by hand without starting it, so each test drives reportIfNeeded
  // directly.
  std::shared_ptr<ConnectionReporter> record() {
    auto cr = std::make_shared<ConnectionReporter>();
    cr->node = a.node.get();
    cr->nodeRef = a.node;
    cr->ctx = Context::withCancel(Context::background());
    cr->relay = {relay->ID(), {relay->listenAddr}};
    return cr;
  }
  std::string body(std::size_t i) { return reports.all().at(i).data; }

  FakeClock clock;
  FakeFabric fabric;
  NodeEnv a{clock, fabric};
  NodeEnv b{clock, fabric};
  std::shared_ptr<FakeHost> relay;
  StreamRecorder reports{clock};
  std::string relayAddr;
};

// Of three paired peers, one has a direct connection, one a limited circuit connection, and one
// none, which is left out. The relay is paired too but must not appear. want is sorted, so the
// snapshot is expected in peer-ID order.
TEST_F(ReporterTest, SnapshotListsDirectAndRelayedPairedPeersOnly) {
  auto cr = record();
  std::vector<p2p::PeerID> ids = {newPeerID(), newPeerID(), newPeerID()};
  for (auto& id : ids) ASSERT_FALSE(a.node->Peers->Add({1, id.toString(), {"/ip4/192.0.2.1/udp/1/quic-v1/p2p/" + id.toString()}}));
  ASSERT_FALSE(a.node->Peers->Add({1, relay->ID().toString(), {relayAddr}}));  // the relay is never listed
  a.host->addConn(ids[0], ma("/ip4/192.0.2.1/udp/1/quic-v1"));
  a.host->addConn(ids[1], ma("/ip4/203.0.113.5/udp/4006/quic-v1/p2p-circuit"), true);
  connectRelay(clock.wallNow());
  auto [items, sig] = cr->snapshot();
  std::vector<std::pair<std::string, std::string>> got, want = {{ids[0].toString(), "direct"}, {ids[1].toString(), "relay"}};
  for (auto& it : items) got.push_back({it.peer_id, it.transport});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(sig, reportSignature(items));
}

// With no direct connection to the relay, even a forced call sends nothing. The first send lands
// at t. An unforced unchanged call sends nothing. Forced calls at t+29 s and t+29.999 s are still
// under 30 s; the forced call at exactly t+30 s sends.
TEST_F(ReporterTest, SendsWhenChangedOrWhenForcedAndThirtySecondsOld) {
  auto cr = record();
  cr->reportIfNeeded(true);
  EXPECT_EQ(reports.count(), 0u) << "no direct relay connection: nothing is sent";
  connectRelay(clock.wallNow());
  cr->reportIfNeeded(true);
  ASSERT_TRUE(reports.waitFor(1));
  EXPECT_EQ(body(0), "{\"peers\":[]}\n");

  cr->reportIfNeeded(false);
  clock.advance(29s);
  cr->reportIfNeeded(true);
  clock.advance(999ms);
  cr->reportIfNeeded(true);
  // Gives any stray asynchronous send real time to arrive before the count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reports.count(), 1u) << "unchanged and under 30 s old";
  clock.advance(1ms);
  cr->reportIfNeeded(true);
  ASSERT_TRUE(reports.waitFor(2));

  // A new relay connection counts as a change, forced or not.
  (void)a.host->ClosePeer(relay->ID());
  // An open time 1 s later makes the new relay connection differ from the closed one.
  connectRelay(clock.wallNow() + 1s);
  cr->reportIfNeeded(false);
  ASSERT_TRUE(reports.waitFor(3));

  // A failed send records nothing: the next call sends.
  relay->RemoveStreamHandler(kConnectionReportProtocol);
  ASSERT_FALSE(a.node->Peers->Add({1, b.id(), {"/ip4/192.0.2.1/udp/1/quic-v1/p2p/" + b.id()}}));
  a.host->addConn(b.node->selfID(), ma("/ip4/192.0.2.1/udp/1/quic-v1"));
  cr->reportIfNeeded(false);
  relay->SetStreamHandler(kConnectionReportProtocol, reports.handler());
  cr->reportIfNeeded(false);
  ASSERT_TRUE(reports.waitFor(4));
  EXPECT_EQ(body(3), "{\"peers\":[{\"peer_id\":\"" + b.id() + "\",\"transport\":\"direct\"}]}\n");
}

// A second start fails while the first runs, and the first report goes out at once. After b is
// paired through the relay, one report follows no sooner than 200 ms later.
TEST_F(ReporterTest, StartsOnceReportsAtOnceAndDebouncesPairing) {
  connectRelay(clock.wallNow());
  auto stop = a.node->StartConnectionReporter(a.ctx, relayAddr);
  ASSERT_TRUE(stop.ok()) << stop.error().message();
  auto second = a.node->StartConnectionReporter(a.ctx, relayAddr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "connection reporter already started");
  ASSERT_TRUE(reports.waitFor(1));
  EXPECT_EQ(body(0), "{\"peers\":[]}\n");

  // Pairing a peer reached through the relay: one report 200 ms later.
  b.host->onConnect = nullptr;
  // Makes a's dials land as limited relayed connections, so b is reported as "relay".
  a.host->onConnect = [&](const ContextPtr&, const p2p::AddrInfo& ai, const p2p::DialOptions&) {
    return a.host->fabricConnect(ai, true);
  };
  MonoTime paired = clock.now();
  ASSERT_TRUE(a.node->Pair(Context::background(), b.code()).ok());
  Duration waited{};
  // Moves the fake clock 1 ms for each real 1 ms until the second report appears, or for at most 2
  // s of virtual time.
  while (reports.count() == 1 && waited < 2s) {
    std::this_thread::sleep_for(1ms);
    clock.advance(1ms);
    waited += 1ms;
  }
  ASSERT_TRUE(reports.waitFor(2));
  EXPECT_GE(reports.all()[1].at - paired, 200ms);
  EXPECT_EQ(body(1), "{\"peers\":[{\"peer_id\":\"" + b.id() + "\",\"transport\":\"relay\"}]}\n");

  (*stop)();
  (*stop)();
  auto again = a.node->StartConnectionReporter(a.ctx, relayAddr);
  ASSERT_TRUE(again.ok()) << "a new reporter after the stop";
  (*again)();
  // Starting with an address that is not the relay's listen address fails, even though no reporter
  // is running.
  EXPECT_FALSE(a.node->StartConnectionReporter(a.ctx, "/ip4/1.2.3.4/tcp/1/p2p/" + relay->ID().toString()).ok());
}

}  // namespace
}  // namespace lk::core::test
