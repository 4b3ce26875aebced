/*
 * Tests relay reservation using a fake host and clock. Standalone rules cover the renewal-delay
 * table, relay address parsing, picking the newest direct relay connection, and undoable peer
 * protection. Through the RelayTest fixture, the tests cover UseRelay, the single reservation
 * step, the debounced reaction to connection changes, and recovery in the maintenance loop. The
 * fixture's onConnect and onReserve hooks read mutable flags at call time, so each test sets the
 * relay's behaviour before calling in. The atomic reserves counter counts reserve calls made from
 * any node thread.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/text.h"
#include "core/node_env.h"

namespace lk::core::test {
namespace {

// Rows above 120 s expect the grant minus 60 s, capped at 300 s (375 → 315 → 300, 121 → 61). Rows
// at 120 s or below expect 80 % (120 → 96, 1 s → 800 ms), and 4 ns expects 4 ns back.
TEST(RelayRules, RenewalDelayFollowsTheTable) {
  struct Case {
    Duration g, want;
  };
  std::vector<Case> cases = {
      {3600s, 300s}, {600s, 300s}, {375s, 300s}, {300s, 240s}, {180s, 120s}, {150s, 90s},
      {121s, 61s},   {120s, 96s},  {60s, 48s},   {30s, 24s},   {1s, 800ms},  {4ns, 4ns},
  };
  for (const auto& c : cases) EXPECT_EQ(renewalDelay(c.g), c.want) << formatDuration(c.g);
}

TEST(RelayRules, ParseRelayAddrChecksInOrder) {
  auto self = newPeerID();
  auto relay = newPeerID().toString();
  struct Case {
    std::string text, wantPrefix;
  };
  // Each row fails at a later check than the one before it (syntax, then the missing /p2p part,
  // then self, then transport), so the expected prefixes pin the order of the checks. The DNS row
  // succeeds: its id is split off and the remaining transport address is kept.
  std::vector<Case> cases = {
      {"not a multiaddr", "invalid relay multiaddr: "},
      {"/ip4/203.0.113.5/udp/4006/quic-v1", "relay multiaddr needs /p2p/<relay-id>: "},
      {"/ip4/203.0.113.5/udp/4006/quic-v1/p2p/" + self.toString(), "relay cannot be self"},
      {"/ip4/203.0.113.5/tcp/4006/p2p/" + relay, "relay address must use QUIC v1"},
      {"/dns4/relay.example/udp/4006/quic-v1/p2p/" + relay, ""},
  };
  for (const auto& c : cases) {
    auto got = parseRelayAddr(self, c.text);
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->id.toString(), relay);
      EXPECT_EQ(got->addrs, std::vector<p2p::Multiaddr>{ma("/dns4/relay.example/udp/4006/quic-v1")});
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_TRUE(hasPrefix(got.error().message(), c.wantPrefix)) << got.error().message();
    }
  }
}

TEST(RelayRules, NewestRelayConnectionSkipsClosedAndRelayedAndKeepsTheEarlierOnATie) {
  FakeClock clock;
  auto peer = newPeerID();
  FakeHost h(newPeerID(), clock);
  WallTime t = clock.wallNow();
  // The times are: older at t, the two ties at t+1s, and the circuit and limited connections at
  // t+5s. Both later connections must be skipped despite being newest, and of the two ties the one
  // added first wins.
  auto older = h.addConn(peer, ma("/ip4/192.0.2.1/udp/1/quic-v1"), false, t);
  auto tieFirst = h.addConn(peer, ma("/ip4/192.0.2.2/udp/1/quic-v1"), false, t + 1s);
  auto tieSecond = h.addConn(peer, ma("/ip4/192.0.2.3/udp/1/quic-v1"), false, t + 1s);
  auto circuit = h.addConn(peer, ma("/ip4/192.0.2.4/udp/1/quic-v1/p2p-circuit"), false, t + 5s);
  auto limited = h.addConn(peer, ma("/ip4/192.0.2.5/udp/1/quic-v1"), true, t + 5s);
  std::vector<p2p::ConnPtr> all = {older, tieFirst, tieSecond, circuit, limited};
  EXPECT_EQ(newestRelayConnection(all), tieFirst);
  (void)tieFirst->Close();
  EXPECT_EQ(newestRelayConnection(all), tieSecond);
  EXPECT_EQ(newestRelayConnection({circuit, limited}), nullptr);
  EXPECT_TRUE(isCircuitConn(circuit));
  // A limited connection counts as a circuit without the p2p-circuit suffix, and null never does.
  EXPECT_TRUE(isCircuitConn(limited));
  EXPECT_FALSE(isCircuitConn(older));
  EXPECT_FALSE(isCircuitConn(nullptr));
}

TEST(RelayRules, ProtectRelayPeersUndoesExactlyItsOwnTags) {
  FakeClock clock;
  auto h = std::make_shared<FakeHost>(newPeerID(), clock);
  auto r = newPeerID();
  h->Protect(r, "other");
  // The duplicate r and the empty PeerID are both accepted. Undo must remove only the "t" tag and
  // leave the unrelated "other" tag in place.
  auto undo = protectRelayPeers(h, {r, r, p2p::PeerID{}}, "t");
  EXPECT_TRUE(h->IsProtected(r, "t"));
  undo();
  EXPECT_FALSE(h->IsProtected(r, "t"));
  EXPECT_TRUE(h->IsProtected(r, "other"));
  protectRelayPeers(h, {r}, "")();
  // The adjacent literals join to "t", so this checks that the empty-tag call never added "t".
  EXPECT_FALSE(h->IsProtected(r, ""  "t"));
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start();
    relayID = newPeerID();
    relayAddr = "/ip4/203.0.113.5/udp/4006/quic-v1/p2p/" + relayID.toString();
    // The hooks capture this and read the flags when called, so changing a flag mid-test changes
    // the next dial or reserve.
    a.host->onConnect = [this](const ContextPtr&, const p2p::AddrInfo& ai, const p2p::DialOptions&) -> Error {
      if (refuseConnect) return Error::New("dial refused");
      if (!connectGivesConn) return {};
      // A successful connect registers a live connection at the relay's address. With
      // connectGivesConn false, connect reports success but leaves no connection.
      a.host->addConn(ai.id, ma("/ip4/203.0.113.5/udp/4006/quic-v1"));
      return {};
    };
    a.host->onReserve = [this](const ContextPtr&, const p2p::AddrInfo&) -> Result<p2p::Reservation> {
      ++reserves;
      if (!refusal.empty()) return Error::New(refusal);
      return p2p::Reservation{expiry, {}, {}};
    };
    expiry = clock.wallNow() + 1h;
  }

  // Node threads end before the members they use go.
  void TearDown() override { a.stop(); }

  FakeClock clock;
  FakeFabric fabric;
  NodeEnv a{clock, fabric};
  p2p::PeerID relayID;
  std::string relayAddr;
  std::atomic<int> reserves{0};
  std::string refusal;
  bool refuseConnect = false;
  bool connectGivesConn = true;
  WallTime expiry;
};

TEST_F(RelayTest, UseRelayReservesAndPublishesTheCircuitAddress) {
  ASSERT_FALSE(a.node->UseRelay(a.ctx, relayAddr));
  EXPECT_EQ(reserves, 1);
  // The published circuit address is the relay address plus /p2p-circuit/p2p/ and the node's own
  // id.
  EXPECT_EQ(a.node->relayAddresses(), std::vector<std::string>{relayAddr + "/p2p-circuit/p2p/" + a.id()});
  EXPECT_TRUE(a.host->IsProtected(relayID, kRelayTransportTag));
  // The relay's transport address is stored with a permanent TTL.
  EXPECT_EQ(a.host->addrExpiry(relayID, ma("/ip4/203.0.113.5/udp/4006/quic-v1")), MonoTime::max());
  auto st = a.node->RelayStatus(relayAddr);
  EXPECT_TRUE(st.Connected);
  EXPECT_TRUE(st.ReservationActive);
  EXPECT_EQ(st.ReservationExpires, expiry);
  EXPECT_EQ(st.LastReservedAt, clock.wallNow());
  EXPECT_EQ(st.LastError, "");
  auto rec = a.node->PairingInfo();
  ASSERT_TRUE(rec.ok());
  EXPECT_NE(std::find(rec->Addrs.begin(), rec->Addrs.end(), relayAddr + "/p2p-circuit/p2p/" + a.id()),
            rec->Addrs.end());

  // The expiry passing makes the status inactive before any step records it.
  clock.advance(2h);
  EXPECT_FALSE(a.node->RelayStatus(relayAddr).ReservationActive);

  // The context's end releases the protection and the notifier.
  auto notifiers = a.host->notifierCount();
  a.ctx->cancel();
  ASSERT_TRUE(eventually([&] { return !a.host->IsProtected(relayID, kRelayTransportTag); }));
  // Cancellation removes exactly one notifier, the one UseRelay registered.
  EXPECT_EQ(a.host->notifierCount(), notifiers - 1);
}

TEST_F(RelayTest, FirstStepFailuresAreRecordedAndReturned) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  std::vector<Case> cases = {
      {"connect refused", [&] { refuseConnect = true; }, "connect relay: dial refused"},
      {"no connection after connect", [&] { connectGivesConn = false; },
       "relay connected without an active connection"},
      {"reservation refused", [&] { refusal = "RESERVATION_REFUSED"; }, "reserve relay: RESERVATION_REFUSED"},
      {"expired on arrival", [&] { expiry = clock.wallNow(); }, "relay reservation expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All flags are reset and any relay connection is closed before each case, so a case cannot
    // inherit the previous one's connection or refusal.
    refuseConnect = false;
    connectGivesConn = true;
    refusal.clear();
    expiry = clock.wallNow() + 1h;
    (void)a.host->ClosePeer(relayID);
    c.arrange();
    auto e = a.node->UseRelay(a.ctx, relayAddr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), c.want);
    auto st = a.node->RelayStatus(relayAddr);
    EXPECT_FALSE(st.ReservationActive);
    EXPECT_EQ(st.LastError, c.want);
    EXPECT_FALSE(a.host->IsProtected(relayID, kRelayTransportTag));
  }
  EXPECT_TRUE(a.node->relayAddresses().empty());
  auto e = a.node->UseRelay(a.ctx, "/ip4/203.0.113.5/tcp/4006/p2p/" + relayID.toString());
  EXPECT_EQ(e.message(), "relay address must use QUIC v1");
  // Four dials are expected, one per case, and none for the TCP address, which parsing rejects
  // first.
  EXPECT_TRUE(a.host->connects().size() == 4u) << "no dial for a refused address";
}

TEST_F(RelayTest, ReservationStepRenewsOnlyWhenDueOrTheConnectionChanged) {
  auto relay = parseRelayAddr(a.node->selfID(), relayAddr);
  ASSERT_TRUE(relay.ok());
  RelayReservationState st;
  // Calls the host's Reserve directly, so the fixture's onReserve hook and the reserves counter
  // still apply.
  ReserveFn reserve = [&](const ContextPtr& c, const p2p::HostPtr& h, const p2p::AddrInfo& ai) {
    return h->Reserve(c, ai);
  };
  auto step = [&] {
    auto e = a.node->ensureRelayReservationWithReserve(a.ctx, *relay, st, relayAddr, reserve);
    // Recording health after each step is what feeds RelayStatus.
    a.node->recordRelayHealth(st, e);
    return e;
  };
  ASSERT_FALSE(step());
  EXPECT_EQ(reserves, 1);
  // The 1-hour grant gives renewalDelay(3600s) = 300s.
  EXPECT_EQ(st.renewAt, clock.wallNow() + 300s);
  WallTime firstReserved = a.node->RelayStatus(relayAddr).LastReservedAt;

  clock.advance(299s);
  ASSERT_FALSE(step());
  EXPECT_EQ(reserves, 1) << "fresh: no reserve call";

  clock.advance(1s);  // renewal due; the relay grants the same expiry
  ASSERT_FALSE(step());
  EXPECT_EQ(reserves, 2);
  // A renewal on the same connection that returns the same expiry does not move LastReservedAt.
  EXPECT_EQ(a.node->RelayStatus(relayAddr).LastReservedAt, firstReserved) << "same connection, same expiry";

  // A new connection: reserve again, LastReservedAt moves.
  (void)a.host->ClosePeer(relayID);
  clock.advance(1s);
  ASSERT_FALSE(step());
  EXPECT_EQ(reserves, 3);
  EXPECT_EQ(a.node->RelayStatus(relayAddr).LastReservedAt, clock.wallNow());

  // The connection changes while the reserve call runs.
  (void)a.host->ClosePeer(relayID);
  // The hook adds a newer connection while reserve is running, so the connection the reservation
  // was made on is no longer the newest when the step checks.
  a.host->onReserve = [&](const ContextPtr&, const p2p::AddrInfo&) -> Result<p2p::Reservation> {
    a.host->addConn(relayID, ma("/ip4/203.0.113.5/udp/4006/quic-v1"), false, clock.wallNow() + 1s);
    return p2p::Reservation{expiry, {}, {}};
  };
  auto e = step();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "relay transport changed during reservation");
  EXPECT_FALSE(st.conn);
  EXPECT_FALSE(a.node->RelayStatus(relayAddr).ReservationActive) << "a failed step is inactive at once";
}

TEST_F(RelayTest, ConnectionChangesLeadToOneDebouncedStep) {
  ASSERT_FALSE(a.node->UseRelay(a.ctx, relayAddr));
  ASSERT_EQ(reserves, 1);
  WallTime first = a.node->RelayStatus(relayAddr).LastReservedAt;
  // Reconnect loop, refresh loop, maintenance loop (its wait runs on a helper).
  ASSERT_TRUE(clock.waitForSleepers(3));
  (void)a.host->ClosePeer(relayID);
  // The close and the new connection are two changes inside the debounce window.
  a.host->addConn(relayID, ma("/ip4/203.0.113.5/udp/4006/quic-v1"), false, clock.wallNow() + 1s);
  // Virtual time moves in 1 ms steps until the step runs: not before 100 ms.
  Duration waited{};
  // The real sleep gives node threads a chance to run before virtual time moves on, and the 1 s
  // bound stops the loop if no step comes.
  while (reserves == 1 && waited < 1s) {
    std::this_thread::sleep_for(1ms);
    clock.advance(1ms);
    waited += 1ms;
  }
  ASSERT_EQ(reserves, 2);
  EXPECT_GE(waited, 100ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reserves, 2) << "one step for both changes";
  EXPECT_GT(a.node->RelayStatus(relayAddr).LastReservedAt, first);
}

TEST_F(RelayTest, MaintenanceFailurePostsAnEventAndTheNextTickRecovers) {
  ASSERT_FALSE(a.node->UseRelay(a.ctx, relayAddr));
  ASSERT_TRUE(clock.waitForSleepers(3));
  refusal = "RESERVATION_REFUSED";
  // The 300 s advance reaches the renewAt set by the first hour-long grant.
  clock.advance(300s);  // renewal due on the tick
  ASSERT_TRUE(eventually([&] { return hasEvent(*a.node, "relay reservation unavailable: reserve relay: RESERVATION_REFUSED"); }));
  EXPECT_FALSE(a.node->RelayStatus(relayAddr).ReservationActive);
  refusal.clear();
  expiry = clock.wallNow() + 2h;
  // The loops must be sleeping again before time moves, or the 5 s advance could be missed.
  ASSERT_TRUE(clock.waitForSleepers(3));
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return a.node->RelayStatus(relayAddr).ReservationActive; }));
  EXPECT_EQ(a.node->RelayStatus(relayAddr).LastError, "");
}

TEST_F(RelayTest, RelayStatusOfConfiguredAddresses) {
  // An empty address gives a zero status with no error. Unparseable text and an address without
  // /p2p each give their own fixed message.
  auto zero = a.node->RelayStatus("");
  EXPECT_FALSE(zero.ReservationActive);
  EXPECT_EQ(zero.LastError, "");
  EXPECT_EQ(a.node->RelayStatus("garbage").LastError, "invalid configured relay address");
  EXPECT_EQ(a.node->RelayStatus("/ip4/203.0.113.5/udp/4006/quic-v1").LastError, "invalid configured relay peer");
}

}  // namespace
}  // namespace lk::core::test
