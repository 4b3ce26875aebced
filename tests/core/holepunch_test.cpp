/*
 * Tests the node's relay hole punching: starting and stopping the service with its address checks,
 * publishing relayed neighbours to the relay, and scheduling direct QUIC dials to them. The dials
 * wait 6 s when only private candidates are known, are gated per peer while in flight, and hold
 * back a repeated candidate set. The tests also cover the events posted for failures and lost
 * direct paths. The fixture runs one node on a fake clock and fabric, with a relay host that
 * records each publication and one stored peer whose direct dials follow the scripted flags below.
 * Most tests drive a RelayHolePunch built by record() step by step; two start the real service
 * loop.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/text.h"
#include "core/node_env.h"
#include "talvocore/core/holepunch.h"

namespace lk::core::test {
namespace {

class HolePunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start();
    relay = std::make_shared<FakeHost>(newPeerID(), clock, &fabric);
    relay->SetStreamHandler(kAddressExchangeProtocol, pubs.handler());
    relayAddr = relay->listenAddr.toString() + "/p2p/" + relay->ID().toString();
    peer = newPeerID();
    // The peer is stored with a private address and that address is added with a permanent TTL, so
    // it is always among the candidates of a direct dial.
    ASSERT_FALSE(a.node->Peers->Add({1, peer.toString(), {"/ip4/192.168.7.7/udp/5/quic-v1/p2p/" + peer.toString()}}));
    a.host->AddAddrs(peer, {ma("/ip4/192.168.7.7/udp/5/quic-v1")}, p2p::kPermanentAddrTTL);
    // Direct dials to the peer: the scripted outcome; other connects go through the fabric.
    a.host->onConnect = [this](const ContextPtr& ctx, const p2p::AddrInfo& ai, const p2p::DialOptions& opts) -> Error {
      // The relay and any other peer are reached through the fabric, so stream handlers such as
      // the publication recorder really run.
      if (ai.id != peer) return a.host->fabricConnect(ai);
      // Only dials with forceDirect are counted, so dials and lastOpts describe hole-punch
      // attempts alone.
      if (!opts.forceDirect) return Error::New("peer unreachable");  // the node's own reconnect dials
      ++dials;
      lastOpts = opts;
      // A blocked dial lasts until the caller's context ends and returns that context's error, so
      // how long it lasts is set by the code under test.
      if (dialBlocks) {
        ctx->waitDone();
        return ctx->err();
      }
      if (!dialError.empty()) return Error::New(dialError);
      // Success adds a direct, non-circuit connection; with dialGivesDirect false the dial returns
      // no error but leaves only the relay path, which the node reports as a failure.
      if (dialGivesDirect) a.host->addConn(peer, ma("/ip4/192.168.7.7/udp/5/quic-v1"));
      return {};
    };
  }
  // Node threads and handler threads end before the members they use go.
  void TearDown() override {
    a.stop();
    fabric.waitIdle();
  }
  // Gives the peer a connection whose remote address is a circuit through the relay, which is what
  // makes it a relayed neighbour to publish and punch.
  std::shared_ptr<FakeConn> relayPeer() {
    return a.host->addConn(peer, ma(relay->listenAddr.toString() + "/p2p/" + relay->ID().toString() + "/p2p-circuit"),
                           true);
  }
  // Builds the hole-punch record by hand, without StartRelayHolePunch, so a test can call
  // publishAndPunch or the dial steps itself with no service loop running.
  std::shared_ptr<RelayHolePunch> record() {
    auto hp = std::make_shared<RelayHolePunch>();
    hp->node = a.node.get();
    hp->nodeRef = a.node;
    hp->ctx = Context::withCancel(Context::background());
    hp->relay = {relay->ID(), {relay->listenAddr}};
    return hp;
  }
  void waitDials(int n) { ASSERT_TRUE(eventually([&] { return dials >= n; })) << dials; }

  FakeClock clock;
  FakeFabric fabric;
  NodeEnv a{clock, fabric};
  std::shared_ptr<FakeHost> relay;
  StreamRecorder pubs{clock};
  std::string relayAddr;
  p2p::PeerID peer;
  std::atomic<int> dials{0};
  std::atomic<bool> dialBlocks{false};
  std::atomic<bool> dialGivesDirect{true};
  std::string dialError;
  p2p::DialOptions lastOpts;
};

// Each bad relay or identification address must be refused with its message prefix and must leave
// no handler behind. A good start registers both protocol versions and protects the relay;
// stopping twice undoes all of it.
TEST_F(HolePunchTest, StartChecksAndStopIsIdempotentAndRestartable) {
  std::string self = a.id();
  std::string identOK = "/ip4/203.0.113.5/udp/4016/quic-v1/p2p/" + newPeerID().toString();
  struct Case {
    std::string relay, ident, wantPrefix;
  };
  std::vector<Case> cases = {
      {"/ip4/203.0.113.5/tcp/4006/p2p/" + relay->ID().toString(), "", "relay address must use QUIC v1"},
      {relayAddr, "garbage", "invalid identification multiaddr: "},
      {relayAddr, "/ip4/203.0.113.5/udp/4016/quic-v1", "identification address requires a remote /p2p/<peer-id>"},
      {relayAddr, "/ip4/203.0.113.5/udp/4016/quic-v1/p2p/" + self,
       "identification address requires a remote /p2p/<peer-id>"},
      {relayAddr, "/ip4/203.0.113.5/tcp/4016/p2p/" + newPeerID().toString(), "identification address must be QUIC v1"},
  };
  for (const auto& c : cases) {
    auto got = a.node->StartRelayHolePunch(a.ctx, c.relay, c.ident);
    ASSERT_FALSE(got.ok()) << c.ident;
    EXPECT_TRUE(hasPrefix(got.error().message(), c.wantPrefix)) << got.error().message();
  }
  EXPECT_FALSE(a.host->hasHandler(kAddressExchangeProtocol));

  auto notifiers = a.host->notifierCount();
  auto stop = a.node->StartRelayHolePunch(a.ctx, relayAddr, identOK);
  ASSERT_TRUE(stop.ok()) << stop.error().message();
  EXPECT_TRUE(a.host->hasHandler(kAddressExchangeProtocol));
  EXPECT_TRUE(a.host->hasHandler(kAddressExchangeProtocolV100));
  EXPECT_TRUE(a.host->IsProtected(relay->ID(), kRelayHolePunchTag));
  auto second = a.node->StartRelayHolePunch(a.ctx, relayAddr, "");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "relay hole punching already started");

  (*stop)();
  (*stop)();
  EXPECT_FALSE(a.host->hasHandler(kAddressExchangeProtocol));
  EXPECT_FALSE(a.host->hasHandler(kAddressExchangeProtocolV100));
  EXPECT_FALSE(a.host->IsProtected(relay->ID(), kRelayHolePunchTag));
  // The notifier count returning to its old value shows that stop removed the notifier that start
  // added.
  EXPECT_EQ(a.host->notifierCount(), notifiers);

  auto again = a.node->StartRelayHolePunch(a.ctx, relayAddr, "");
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The context's end stops it too; the loop calls the stop function itself.
  a.ctx->cancel();
  ASSERT_TRUE(eventually([&] { return !a.host->hasHandler(kAddressExchangeProtocol); }));
  (*again)();
}

TEST_F(HolePunchTest, NoNeighbourMeansNoPublicationAndNoDial) {
  auto hp = record();
  // The peer has a direct connection and no circuit, so it is not a neighbour and there is nothing
  // to publish or dial.
  a.host->addConn(peer, ma("/ip4/192.168.7.7/udp/5/quic-v1"));  // direct already
  hp->publishAndPunch();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pubs.count(), 0u);
  EXPECT_EQ(dials, 0);
}

TEST_F(HolePunchTest, NeighbourIsPublishedAndDialledDirectly) {
  relayPeer();
  auto hp = record();
  hp->publishAndPunch();
  ASSERT_TRUE(pubs.waitFor(1));
  EXPECT_NE(pubs.all()[0].data.find("\"neighborPeerId\":{\"" + peer.toString() + "\":true}"), std::string::npos);
  // Private-only candidates: the dial waits until the peer was relayed for 6 s.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dials, 0);
  // 5999 ms is one millisecond short of the 6 s rule, so no dial; the next 1 ms reaches exactly 6
  // s and the dial starts.
  clock.advance(5999ms);
  hp->scheduleDirectDial(peer);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dials, 0);
  clock.advance(1ms);
  hp->scheduleDirectDial(peer);
  waitDials(1);
  EXPECT_TRUE(lastOpts.forceDirect);
  EXPECT_TRUE(lastOpts.simultaneousConnect);
  EXPECT_EQ(lastOpts.simultaneousConnectReason, "relay-holepunch");
  EXPECT_TRUE(lastOpts.allowLimited);
  EXPECT_EQ(lastOpts.allowLimitedReason, "relay-holepunch");
  // upgrade_elapsed=6s is the fake clock's 5999 ms + 1 ms since the peer became relayed.
  ASSERT_TRUE(eventually([&] {
    return hasEvent(*a.node, "holepunch DIRECT QUIC established peer=" + peer.toString() +
                                 " endpoint=/ip4/192.168.7.7/udp/5/quic-v1 upgrade_elapsed=6s");
  }));
  EXPECT_TRUE(hasEvent(*a.node, "holepunch direct QUIC attempt peer=" + peer.toString() +
                                    " candidates=[/ip4/192.168.7.7/udp/5/quic-v1]"));
}

TEST_F(HolePunchTest, PublicCandidateDialsAtOnceAndGatesHoldPerPeer) {
  relayPeer();
  auto hp = record();
  hp->observePeerState(peer, false, true);
  // A public candidate skips the 6 s wait, so the first schedule dials at once.
  a.host->AddAddrs(peer, {ma("/ip4/8.8.4.4/udp/4001/quic-v1")}, p2p::kRelayCandidateAddrTTL);
  dialBlocks = true;
  hp->scheduleDirectDial(peer);
  waitDials(1);
  // The first dial is still blocked, so the per-peer in-flight gate drops this call and dials
  // stays 1.
  hp->scheduleDirectDial(peer);  // in flight
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dials, 1);
  dialBlocks = false;
  // The blocked dial ends with its 2 s test limit; meanwhile the same candidates wait 6 s.
  ASSERT_TRUE(eventually([&] {
    // inFlight is guarded by hp->mu, so it is read under that lock.
    std::lock_guard lock(hp->mu);
    return hp->inFlight.empty();
  }));
  dialGivesDirect = false;
  hp->scheduleDirectDial(peer);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dials, 1) << "same candidates within 6 s";
  // A changed candidate set dials at once.
  a.host->AddAddrs(peer, {ma("/ip4/8.8.4.5/udp/4001/quic-v1")}, p2p::kRelayCandidateAddrTTL);
  hp->scheduleDirectDial(peer);
  waitDials(2);
  ASSERT_TRUE(eventually([&] {
    return hasEvent(*a.node, "holepunch direct QUIC failed peer=" + peer.toString() +
                                 ": direct QUIC dial did not establish a direct connection (relay connection remains available)");
  }));
  // Both public candidates come before the private one in the attempt's list.
  auto attempt = "holepunch direct QUIC attempt peer=" + peer.toString() +
                 " candidates=[/ip4/8.8.4.4/udp/4001/quic-v1 /ip4/8.8.4.5/udp/4001/quic-v1 /ip4/192.168.7.7/udp/5/quic-v1]";
  EXPECT_TRUE(hasEvent(*a.node, attempt)) << "public candidates first";
}

TEST_F(HolePunchTest, RepeatedFailureTextPostsOneEvent) {
  relayPeer();
  auto hp = record();
  a.host->AddAddrs(peer, {ma("/ip4/8.8.4.4/udp/4001/quic-v1")}, p2p::kRelayCandidateAddrTTL);
  dialError = "no good";
  // The events are checked right after these calls without waiting, so each tryDirectDial has
  // posted its event when it returns.
  hp->tryDirectDial(peer);
  hp->tryDirectDial(peer);
  dialError = "worse";
  hp->tryDirectDial(peer);
  int failed = 0;
  for (const auto& e : eventsOf(*a.node)) failed += hasPrefix(e, "holepunch direct QUIC failed") ? 1 : 0;
  // The two failures with "no good" post one event and "worse" posts a second, which gives 2.
  EXPECT_EQ(failed, 2);
  EXPECT_TRUE(hasEvent(*a.node, "holepunch direct QUIC failed peer=" + peer.toString() +
                                    ": no good (relay connection remains available)"));
  // Success without a relayed-since time: the short established event.
  dialError.clear();
  hp->tryDirectDial(peer);
  EXPECT_TRUE(hasEvent(*a.node, "holepunch DIRECT QUIC established peer=" + peer.toString() +
                                    " endpoint=/ip4/192.168.7.7/udp/5/quic-v1"));
}

TEST_F(HolePunchTest, LostDirectConnectionsPostTheirEvents) {
  auto hp = record();
  std::string id = peer.toString();
  // These five observations must post exactly the two events below, in this order, and nothing
  // else.
  hp->observePeerState(peer, true, true);
  hp->observePeerState(peer, false, true);
  hp->observePeerState(peer, true, false);
  hp->observePeerState(peer, false, false);
  hp->observePeerState(peer, false, false);
  std::vector<std::string> want = {
      "holepunch DIRECT QUIC lost peer=" + id + "; relay fallback active, recovery scheduled",
      "holepunch DIRECT QUIC lost peer=" + id + "; waiting for relay reconnect",
  };
  EXPECT_EQ(eventsOf(*a.node), want);
}

TEST_F(HolePunchTest, ServiceLoopRecoversAfterTheDirectPathDrops) {
  auto circuit = relayPeer();
  auto stop = a.node->StartRelayHolePunch(a.ctx, relayAddr, "");
  ASSERT_TRUE(stop.ok());
  // The first pass publishes; the dial waits for the 6 s rule (private only).
  ASSERT_TRUE(pubs.waitFor(1));
  // Waits until three sleepers are parked on the fake clock before each 3 s advance, so no advance
  // happens before the loop sleeps; the two advances make up the 6 s wait.
  ASSERT_TRUE(clock.waitForSleepers(3));
  clock.advance(3s);
  ASSERT_TRUE(clock.waitForSleepers(3));
  clock.advance(3s);
  waitDials(1);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : eventsOf(*a.node)) {
      if (hasPrefix(e, "holepunch DIRECT QUIC established peer=" + peer.toString())) return true;
    }
    return false;
  }));
  // Drop the direct connection: the notifier wakes the loop, which sees the loss.
  for (auto& c : a.host->ConnsToPeer(peer)) {
    if (!isCircuitConn(c)) (void)c->Close();
  }
  ASSERT_TRUE(eventually([&] {
    return hasEvent(*a.node, "holepunch DIRECT QUIC lost peer=" + peer.toString() +
                                 "; relay fallback active, recovery scheduled");
  }));
  (*stop)();
}

}  // namespace
}  // namespace lk::core::test
