/*
 * Tests Node against a fake clock and a fake fabric: its default timings, the bounded event feed,
 * creation from a state folder, the pairing record, pairing and unpairing, dialling, stream
 * fallback, status and the reconnect schedule. Tests shape the network through FakeHost hooks such
 * as onConnect, onReserve and onNewStream. They then check what the node did through the host's
 * records of connects, stream opens, backoff clears, protections and address expiries. Reconnect
 * tests step the fake clock only after waiting for the node's loops to sleep, so each advance
 * lands on a waiting timer.
 */
#include "talvocore/core/node.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "core/node_env.h"
#include "talvocore/core/event_feed.h"

namespace lk::core::test {
namespace {

// Pins every default in Timings, so changing a default means changing this test too.
TEST(NodeTimings, DefaultsAreTheSystemValues) {
  Timings t;
  EXPECT_EQ(t.pairDialTimeout, 3s);
  EXPECT_EQ(t.reconnectInterval, 5s);
  EXPECT_EQ(t.reconnectDialTimeout, 5s);
  EXPECT_EQ(t.reconnectSilentMaxPause, 300s);
  EXPECT_EQ(t.refreshInterval, 60s);
  EXPECT_EQ(t.refreshPeerTimeout, 7s);
  EXPECT_EQ(t.refreshStreamDeadline, 6s);
  EXPECT_EQ(t.connectivityWriteDeadline, 5s);
  EXPECT_EQ(t.manualDeadline, 10s);
  EXPECT_EQ(t.relayTick, 5s);
  EXPECT_EQ(t.relayDebounce, 100ms);
  EXPECT_EQ(t.relayStepTimeout, 12s);
  EXPECT_EQ(t.relayConnectTimeout, 5s);
  EXPECT_EQ(t.identifyTimeout, 6s);
  EXPECT_EQ(t.identifyDeadline, 5s);
  EXPECT_EQ(t.publishMinInterval, 2s);
  EXPECT_EQ(t.publicEndpointCache, 30s);
  EXPECT_EQ(t.publishOpenTimeout, 8s);
  EXPECT_EQ(t.publishDeadline, 7s);
  EXPECT_EQ(t.pushReadDeadline, 7s);
  EXPECT_EQ(t.holepunchTick, 3s);
  EXPECT_EQ(t.privateOnlyRelayGrace, 6s);
  EXPECT_EQ(t.sameCandidatesRetry, 6s);
  EXPECT_EQ(t.directDialTimeout, 12s);
  EXPECT_EQ(t.reportTick, 30s);
  EXPECT_EQ(t.reportDebounce, 200ms);
  EXPECT_EQ(t.reportMaxAge, 30s);
  EXPECT_EQ(t.reportOpenTimeout, 5s);
  EXPECT_EQ(t.reportWriteDeadline, 5s);
}

// The feed holds 64 lines in order. A 65th post returns false at once and is dropped, and taking
// the oldest line frees one slot for a new post.
TEST(EventFeed, HoldsSixtyFourAndDropsTheRestWithoutWaiting) {
  EventFeed feed;
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(feed.post("e" + std::to_string(i)));
  EXPECT_FALSE(feed.post("e64"));
  EXPECT_FALSE(feed.post("e65"));
  auto all = feed.snapshot();
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front(), "e0");
  EXPECT_EQ(all.back(), "e63");
  EXPECT_EQ(feed.take(), "e0");
  EXPECT_TRUE(feed.post("again"));
}

// Two environments share one fake clock and fabric, declared after them because their initializers
// take both by reference.
class NodeTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeFabric fabric;
  NodeEnv a{clock, fabric};
  NodeEnv b{clock, fabric};
};

TEST_F(NodeTest, NewNodeProtectsStoredPeersAndServesBothProtocols) {
  b.start();
  a.start();
  ASSERT_TRUE(a.node->Pair(Context::background(), b.code()).ok());
  std::string dir = a.dir.path();
  a.stop();

  // A second node on the same state folder: same identity, peer protected again.
  NodeEnv again{clock, fabric};
  // The host factory builds a FakeHost from the key NewNode hands it, so a node on a's folder gets
  // a's identity. The host is kept in again.host for the checks below.
  auto n = NewNode(
      again.ctx, dir, {},
      [&](const ContextPtr&, const p2p::PrivateKey& key) -> Result<p2p::HostPtr> {
        again.host = std::make_shared<FakeHost>(p2p::PeerID::fromPublicKey(key.publicKey()), clock, &fabric);
        return p2p::HostPtr(again.host);
      },
      NodeOptions{testTimings(), &clock, nullptr});
  ASSERT_TRUE(n.ok()) << n.error().message();
  again.node = *n;
  // Peers stored in the folder are protected, and both protocol handlers are installed, while the
  // node is created, with no pairing call.
  EXPECT_TRUE(again.host->IsProtected(b.node->selfID(), kConfiguredNeighborTag));
  EXPECT_TRUE(again.host->hasHandler(kConnectivityProtocol));
  EXPECT_TRUE(again.host->hasHandler(kManualProtocol));

  // A host failure comes back unchanged.
  auto failed = NewNode(Context::background(), dir, {},
                        [](const ContextPtr&, const p2p::PrivateKey&) -> Result<p2p::HostPtr> {
                          // The factory's error is returned as it is, with no prefix added.
                          return Error::New("invalid UDP port 70000");
                        });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "invalid UDP port 70000");
}

TEST_F(NodeTest, PairingInfoFiltersAndFitsThirtyTwoAddresses) {
  a.start();
  std::string self = a.id();
  auto q = [&](const std::string& ip) { return ma("/ip4/" + ip + "/udp/4001/quic-v1"); };

  struct Case {
    const char* name;
    std::vector<p2p::Multiaddr> hostAddrs;
    std::vector<std::string> relay;  // set as the relay circuit
    std::size_t wantCount;           // 0: error
    std::string wantErr;
  };
  std::vector<p2p::Multiaddr> many;
  // Forty distinct host addresses, more than the 32 a record holds.
  for (int i = 1; i <= 40; ++i) many.push_back(q("10.0.0." + std::to_string(i)));
  // Only unspecified addresses leave nothing to dial. TCP and WebRTC-direct addresses are dropped,
  // leaving the QUIC one. A repeated address counts once, so 2 remain. Forty addresses plus a
  // circuit are cut to 32, with the circuit among them.
  std::vector<Case> cases = {
      {"only unspecified", {q("0.0.0.0")}, {}, 0, "no dialable address; use --advertise"},
      {"tcp and webrtc dropped",
       {ma("/ip4/192.0.2.1/tcp/4001"), ma("/ip4/192.0.2.1/udp/4001/webrtc-direct"), q("192.0.2.1")},
       {},
       1,
       ""},
      {"duplicates removed", {q("192.0.2.1"), q("192.0.2.1"), q("127.0.0.1")}, {}, 2, ""},
      {"forty host addresses fit with the circuit kept", many, {"circuit"}, 32, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.host->setAddrs(c.hostAddrs);
    std::string circuit;
    if (!c.relay.empty()) {
      // Install a relay circuit address through a successful reservation.
      auto relayID = newPeerID();
      std::string relayAddr = "/ip4/203.0.113.5/udp/4006/quic-v1/p2p/" + relayID.toString();
      // The fake connect adds a connection to the relay, and the reservation lasts an hour past
      // the fake wall time, so UseRelay succeeds and installs the circuit address.
      a.host->onConnect = [&](const ContextPtr&, const p2p::AddrInfo& ai, const p2p::DialOptions&) {
        a.host->addConn(ai.id, ma("/ip4/203.0.113.5/udp/4006/quic-v1"));
        return Error();
      };
      a.host->onReserve = [&](const ContextPtr&, const p2p::AddrInfo&) -> Result<p2p::Reservation> {
        return p2p::Reservation{clock.wallNow() + 1h, {}, {}};
      };
      ASSERT_FALSE(a.node->UseRelay(a.ctx, relayAddr));
      circuit = relayAddr + "/p2p-circuit/p2p/" + self;
    }
    auto rec = a.node->PairingInfo();
    if (c.wantCount == 0) {
      ASSERT_FALSE(rec.ok());
      EXPECT_EQ(rec.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    EXPECT_EQ(rec->PeerID, self);
    EXPECT_EQ(rec->Addrs.size(), c.wantCount);
    // Whatever the case, the addresses come out sorted.
    EXPECT_TRUE(std::is_sorted(rec->Addrs.begin(), rec->Addrs.end()));
    if (!circuit.empty()) {
      EXPECT_NE(std::find(rec->Addrs.begin(), rec->Addrs.end(), circuit), rec->Addrs.end());
    }
    // A record that builds also makes a pairing code.
    EXPECT_TRUE(a.node->Code().ok());
  }
}

TEST_F(NodeTest, PairingInfoRefusesAnExtraAddressOfAnotherPeer) {
  std::string other = "/ip4/192.0.2.9/udp/1/quic-v1/p2p/" + newPeerID().toString();
  // a starts with an extra advertised address whose /p2p part names another peer, and the whole
  // record fails.
  a.start({other});
  auto rec = a.node->PairingInfo();
  ASSERT_FALSE(rec.ok());
  EXPECT_TRUE(hasPrefix(rec.error().message(), "address Peer ID does not match")) << rec.error().message();
}

TEST_F(NodeTest, PairStoresProtectsTracksAndDials) {
  a.start();
  b.start();
  // Pairing with its own code is refused and stores nothing.
  auto self = a.node->Pair(Context::background(), a.code());
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().message(), "cannot pair with self");
  EXPECT_TRUE(a.node->Peers->List().empty());

  std::string code = b.code();
  // Pairing twice with the same code succeeds both times and returns b's ID each time.
  for (int round = 0; round < 2; ++round) {
    auto got = a.node->Pair(Context::background(), code);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, b.id());
  }
  // After pairing, b is stored and protected under kConfiguredNeighborTag, its pairing addresses
  // never expire, and it is connected.
  EXPECT_TRUE(a.node->Peers->Get(b.id()).second);
  EXPECT_TRUE(a.host->IsProtected(b.node->selfID(), kConfiguredNeighborTag));
  EXPECT_EQ(a.host->addrExpiry(b.node->selfID(), b.host->listenAddr), MonoTime::max()) << "pairing addresses are permanent";
  EXPECT_EQ(a.host->ConnectednessTo(b.node->selfID()), p2p::Connectedness::Connected);

  // Text that is not a pairing code fails.
  auto bad = a.node->Pair(Context::background(), "!!!");
  EXPECT_FALSE(bad.ok());
}

TEST_F(NodeTest, PairWithAnUnreachablePeerReturnsAfterTheDialLimit) {
  a.start();
  b.start();
  std::string code = b.code();
  // Every dial blocks until its context ends, so only the node's dial limit can end it.
  a.host->onConnect = [](const ContextPtr& ctx, const p2p::AddrInfo&, const p2p::DialOptions&) {
    ctx->waitDone();
    return ctx->err();
  };
  // Elapsed time is measured on the steady clock, so the dial limit runs in real time here. Pair
  // still succeeds and keeps the peer, although the dial failed.
  auto t0 = std::chrono::steady_clock::now();
  auto got = a.node->Pair(Context::background(), code);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_GE(took, a.timings.pairDialTimeout);
  EXPECT_TRUE(a.node->Peers->Get(b.id()).second);
}

TEST_F(NodeTest, PairFailsWithoutSideEffectsWhenTheStoreCannotSave) {
  a.start();
  b.start();
  std::string code = b.code();
  // A folder in the file's place: the rename of the new file fails, for root too.
  ASSERT_EQ(::mkdir(a.dir.file("peers.json").c_str(), 0700), 0);
  auto got = a.node->Pair(Context::background(), code);
  ASSERT_FALSE(got.ok());
  // When saving fails, nothing else happens: the protection check is false and no dial is
  // recorded.
  EXPECT_FALSE(a.host->IsProtected(b.node->selfID(), ""));
  EXPECT_TRUE(a.host->connects().empty());
}

TEST_F(NodeTest, UnpairForgetsThePeerOrReportsNotPaired) {
  a.start();
  b.start();
  auto stranger = newPeerID();
  // A stranger with a live connection: Unpair reports that it is not paired and leaves the
  // connection open.
  a.host->addConn(stranger, ma("/ip4/192.0.2.3/udp/1/quic-v1"));
  auto e = a.node->Unpair(stranger.toString());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "peer not paired");
  EXPECT_EQ(a.host->ConnsToPeer(stranger).size(), 1u);

  ASSERT_TRUE(a.node->Pair(Context::background(), b.code()).ok());
  auto bid = b.node->selfID();
  ASSERT_FALSE(a.host->ConnsToPeer(bid).empty());
  // Unpairing a paired peer removes it from the store, drops its protection, closes its
  // connections and forgets its addresses.
  ASSERT_FALSE(a.node->Unpair(b.id()));
  EXPECT_FALSE(a.node->Peers->Get(b.id()).second);
  EXPECT_FALSE(a.host->IsProtected(bid, kConfiguredNeighborTag));
  EXPECT_TRUE(a.host->ConnsToPeer(bid).empty());
  EXPECT_TRUE(a.host->Addrs(bid).empty());
}

TEST_F(NodeTest, DialSkipsConnectedPeersAndRedialsLimitedOnes) {
  a.start();
  b.start();
  // Dial refuses a peer that is not in the store.
  auto e = a.node->Dial(Context::background(), b.id());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "peer " + b.id() + " is not paired");

  ASSERT_TRUE(a.node->Pair(Context::background(), b.code()).ok());
  auto bid = b.node->selfID();
  // Once b is connected, Dial returns without a network dial.
  std::size_t before = a.host->connects().size();
  ASSERT_FALSE(a.node->Dial(Context::background(), b.id()));
  EXPECT_EQ(a.host->connects().size(), before) << "connected: no network dial";

  (void)a.host->ClosePeer(bid);
  // The true argument makes this relayed connection limited, as the next check confirms. A limited
  // peer is dialled again at its stored listen address only, with its dial backoff cleared.
  a.host->addConn(bid, ma("/ip4/203.0.113.5/udp/4006/quic-v1/p2p/" + newPeerID().toString() + "/p2p-circuit"), true);
  ASSERT_EQ(a.host->ConnectednessTo(bid), p2p::Connectedness::Limited);
  ASSERT_FALSE(a.node->Dial(Context::background(), b.id()));
  auto calls = a.host->connects();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().peer, bid);
  EXPECT_EQ(calls.back().addrs, std::vector<p2p::Multiaddr>{b.host->listenAddr});
  auto clears = a.host->backoffClears();
  EXPECT_NE(std::find(clears.begin(), clears.end(), bid), clears.end());
}

TEST_F(NodeTest, OpenPeerStreamFallsBackOnlyFromRelayedConnections) {
  a.start();
  b.start();
  ASSERT_TRUE(a.node->Pair(Context::background(), b.code()).ok());
  auto bid = b.node->selfID();
  b.host->SetStreamHandler("/test/1", [](p2p::StreamPtr s) { (void)s->Close(); });

  // An open direct connection that fails the stream: first error, nothing closed.
  int calls = 0;
  // With a direct connection open, the first stream error is returned after one attempt, and the
  // connection stays.
  a.host->onNewStream = [&](const ContextPtr&, const p2p::PeerID&, const std::vector<p2p::ProtocolID>&,
                            const p2p::DialOptions&) -> Result<p2p::StreamPtr> {
    ++calls;
    return Error::New("stream refused " + std::to_string(calls));
  };
  auto s = a.node->OpenPeerStream(Context::background(), b.id(), "/test/1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "stream refused 1");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.host->ConnsToPeer(bid).size(), 1u);

  // Only a dead relayed connection: it is closed, the peer dialled again, the
  // second stream returned.
  (void)a.host->ClosePeer(bid);
  auto relayed = a.host->addConn(bid, ma("/ip4/203.0.113.5/udp/4006/quic-v1/p2p-circuit"), true);
  calls = 0;
  // The first attempt over the limited relayed connection fails. The node closes that connection
  // and dials b, and the second attempt succeeds over a non-circuit connection. The stream is
  // opened with limited connections allowed and the protocol as the reason.
  a.host->onNewStream = [&](const ContextPtr& ctx, const p2p::PeerID& p, const std::vector<p2p::ProtocolID>& protos,
                            const p2p::DialOptions& opts) -> Result<p2p::StreamPtr> {
    if (++calls == 1) return Error::New("relayed stream failed");
    return a.host->fabricNewStream(ctx, p, protos, opts);
  };
  s = a.node->OpenPeerStream(Context::background(), b.id(), "/test/1");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(relayed->IsClosed());
  EXPECT_FALSE(isCircuitConn((*s)->Connection()));
  auto opens = a.host->streamOpens();
  EXPECT_TRUE(opens.back().opts.allowLimited);
  EXPECT_EQ(opens.back().opts.allowLimitedReason, "/test/1");

  // A malformed peer ID fails.
  auto bad = a.node->OpenPeerStream(Context::background(), "not-an-id", "/test/1");
  EXPECT_FALSE(bad.ok());
}

TEST_F(NodeTest, StatusTakesTheFirstDirectElseTheLastRelayedConnection) {
  a.start();
  // Status lists stored peers only, so it is empty before any are stored.
  EXPECT_TRUE(a.node->Status().empty());
  // Three paired peers, stored directly.
  std::vector<p2p::PeerID> ids = {newPeerID(), newPeerID(), newPeerID()};
  for (auto& id : ids) {
    ASSERT_FALSE(a.node->Peers->Add({1, id.toString(), {"/ip4/192.0.2.1/udp/1/quic-v1/p2p/" + id.toString()}}));
  }
  auto circuit1 = ma("/ip4/203.0.113.5/udp/4006/quic-v1/p2p-circuit");
  auto circuit2 = ma("/ip4/203.0.113.6/udp/4006/quic-v1/p2p-circuit");
  auto direct = ma("/ip4/192.0.2.1/udp/1/quic-v1");
  // ids[0] has a circuit, then a direct connection, and reports the direct one. ids[1] has two
  // circuits and reports the last one as relay. ids[2] has none and is offline with no remote.
  a.host->addConn(ids[0], circuit1, true);
  a.host->addConn(ids[0], direct);
  a.host->addConn(ids[1], circuit1, true);
  a.host->addConn(ids[1], circuit2, false);  // unlimited circuit: still relayed

  std::map<std::string, PeerStatus> want = {
      {ids[0].toString(), {ids[0].toString(), true, "direct QUIC", direct.toString()}},
      {ids[1].toString(), {ids[1].toString(), true, "relay", circuit2.toString()}},
      {ids[2].toString(), {ids[2].toString(), false, "offline", ""}},
  };
  auto got = a.node->Status();
  ASSERT_EQ(got.size(), 3u);
  // Entries come sorted by peer ID.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto& x, auto& y) { return x.ID < y.ID; }));
  for (const auto& st : got) {
    const auto& w = want.at(st.ID);
    EXPECT_EQ(st.Connected, w.Connected) << st.ID;
    EXPECT_EQ(st.Transport, w.Transport) << st.ID;
    EXPECT_EQ(st.Remote, w.Remote) << st.ID;
  }
}

TEST_F(NodeTest, ReconnectDialsAtOnceThenEveryFiveSecondsUntilTheContextEnds) {
  // A paired peer that never answers, stored before the node starts.
  lk::test::TempDir dir;
  // Stored through its own store handle before a starts, so the node finds this peer at startup.
  auto peer = newPeerID();
  {
    auto store = OpenPeerStore(a.dir.path());
    ASSERT_TRUE(store.ok());
    ASSERT_FALSE((*store)->Add({1, peer.toString(), {"/ip4/192.0.2.1/udp/1/quic-v1/p2p/" + peer.toString()}}));
  }
  MonoTime t0 = clock.now();
  a.start();
  auto dialsAt = [&] {
    std::vector<MonoTime> out;
    for (auto& c : a.host->connects()) {
      if (c.peer == peer) out.push_back(c.at);
    }
    return out;
  };
  // The first dial comes at once, at t0.
  ASSERT_TRUE(eventually([&] { return dialsAt().size() == 1; }));
  ASSERT_TRUE(clock.waitForSleepers(2));  // reconnect and refresh loops wait
  // The two steps add up to the five-second interval, and the second dial is stamped exactly t0 +
  // 5 s.
  clock.advance(4s);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return dialsAt().size() == 2; }));
  auto at = dialsAt();
  EXPECT_EQ(at[0], t0);
  EXPECT_EQ(at[1], t0 + 5s);

  // After the cancel, ten more fake seconds and 50 ms of real time give any loop the chance to
  // dial, and none does.
  a.ctx->cancel();
  clock.advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dialsAt().size(), 2u) << "no pass after the context ended";
  EXPECT_FALSE(a.host->closed()) << "the context does not close the host";
}

TEST_F(NodeTest, ReconnectBacksOffOnlyFromPeersThatNeverAnswered) {
  // Two paired peers whose dials fail: one never answers, the other reached
  // this node once (a relayed connection that stays limited, so the pass
  // still dials it every time).
  a.timings.reconnectSilentMaxPause = 40s;
  // The silent peer's pause grows from the 5 s interval up to reconnectSilentMaxPause, set to 40 s
  // above.
  auto silent = newPeerID(), answered = newPeerID();
  {
    auto store = OpenPeerStore(a.dir.path());
    ASSERT_TRUE(store.ok());
    for (const auto& p : {silent, answered}) {
      ASSERT_FALSE((*store)->Add({1, p.toString(), {"/ip4/192.0.2.1/udp/1/quic-v1/p2p/" + p.toString()}}));
    }
  }
  MonoTime t0 = clock.now();
  a.start();
  a.host->addConn(answered, ma("/ip4/192.0.2.9/udp/4001/quic-v1/p2p/" + newPeerID().toString() + "/p2p-circuit"),
                  true);
  auto dialSeconds = [&](const p2p::PeerID& peer) {
    std::vector<long> out;
    for (auto& c : a.host->connects()) {
      if (c.peer == peer) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(c.at - t0).count());
    }
    return out;
  };
  // Each round moves the clock one 5 s pass and waits for that pass's dial of answered. It then
  // waits for both loops to sleep again, so 24 rounds reach 120 s.
  for (std::size_t pass = 1; pass <= 24; ++pass) {
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return dialSeconds(answered).size() == pass + 1; })) << pass;
    ASSERT_TRUE(clock.waitForSleepers(2));  // the pass has ended
  }
  // Pauses of 5, 10, 20 s, then the 40 s cap; the peer that answered keeps the 5 s pace.
  EXPECT_EQ(dialSeconds(silent), (std::vector<long>{0, 5, 15, 35, 75, 115}));
  // answered is dialled at 0 and at each of the 24 passes, 25 dials ending at 120 s. The silent
  // peer's next dial would fall at 115 + 40 = 155 s, past the end.
  EXPECT_EQ(dialSeconds(answered).back(), 120);

  // Pairing again starts the peer afresh (the record may bring new addresses).
  auto store = OpenPeerStore(a.dir.path());
  // Pairs again with the silent peer's stored record, turned into a code.
  auto rec = (*store)->Get(silent.toString()).first;
  ASSERT_TRUE(a.node->Pair(Context::background(), *PairingCode(rec)).ok());
  auto before = dialSeconds(silent).size();
  clock.advance(5s);
  // 26 dials of answered means the pass at 125 s has run. The silent peer is dialled in that pass
  // instead of waiting until 155 s.
  ASSERT_TRUE(eventually([&] { return dialSeconds(answered).size() == 26; }));
  ASSERT_TRUE(clock.waitForSleepers(2));
  EXPECT_EQ(dialSeconds(silent).size(), before + 1) << "dialled at the next pass after pairing";
}

}  // namespace
}  // namespace lk::core::test
