/*
 * Tests for the in-memory address book's time-to-live rules, its sweeping of expired and learned
 * entries and its per-peer bound, then for the connection manager's protection tags and trim
 * choice. The book reads time from a FakeClock that the tests advance by hand, so expiry is
 * checked without waiting. peer(i) gives the same ID for the same index across every test.
 * FakeConn carries only a peer and an open time, which is all the trim choice looks at.
 */
#include <gtest/gtest.h>

#include "p2p/conn_manager.h"
#include "p2p/peerstore.h"

namespace lk::p2p {
namespace {

Multiaddr ma(const char* s) { return *Multiaddr::parse(s); }
// Keys are made lazily until index i exists; the list is static, so peer(3) is the same ID in
// every test.
PeerID peer(int i) {
  static std::vector<PeerID> ids;
  while (static_cast<int>(ids.size()) <= i) ids.push_back(PeerID::fromPublicKey(generateEd25519()->publicKey()));
  return ids[i];
}

TEST(AddrBook, TimeToLiveRules) {
  FakeClock clock;
  MemoryAddrBook book(clock);
  PeerID p = peer(0);
  Multiaddr a = ma("/ip4/10.0.0.1/udp/4001/quic-v1"), b = ma("/ip4/10.0.0.2/udp/4001/quic-v1");

  book.AddAddrs(p, {a}, kPermanentAddrTTL);
  // a keeps its permanent life, while b gets the recently-connected life, which has lapsed by 11
  // minutes.
  book.AddAddrs(p, {a, b}, kRecentlyConnectedAddrTTL);  // never shortens a's permanent life
  clock.advance(std::chrono::minutes(11));
  EXPECT_EQ(book.Addrs(p), std::vector<Multiaddr>{a});

  book.AddAddrs(p, {b}, kRelayCandidateAddrTTL);
  // The relay-candidate life outlasts 2 minutes but not 4, and the later 1 s add does not cut it
  // short.
  book.AddAddrs(p, {b}, std::chrono::seconds(1));  // shorter: ignored
  clock.advance(std::chrono::minutes(2));
  EXPECT_EQ(book.Addrs(p).size(), 2u);
  clock.advance(std::chrono::minutes(2));
  EXPECT_EQ(book.Addrs(p), std::vector<Multiaddr>{a});

  // SetAddrs replaces, even downwards; 0 forgets.
  book.SetAddrs(p, {a}, std::chrono::seconds(30));
  clock.advance(std::chrono::seconds(31));
  EXPECT_TRUE(book.Addrs(p).empty());
  book.AddAddrs(p, {a, b}, kPermanentAddrTTL);
  // A zero life drops only the named b; a is not named, so it keeps the permanent life from the
  // line above.
  book.SetAddrs(p, {b}, Duration::zero());
  EXPECT_EQ(book.Addrs(p), std::vector<Multiaddr>{a});
  book.ClearAddrs(p);
  EXPECT_TRUE(book.Addrs(p).empty());

  // An empty peer ID changes nothing.
  book.AddAddrs(PeerID(), {a}, kPermanentAddrTTL);
  EXPECT_TRUE(book.Addrs(PeerID()).empty());
}

// Expired addresses, and peers left with none, are dropped by the writes
// that follow, not only skipped; what a peer announced is forgotten with it,
// what the node gave stays.
TEST(AddrBook, ExpiredAndLearnedAddressesAreDropped) {
  FakeClock clock;
  MemoryAddrBook book(clock);
  Multiaddr a = ma("/ip4/10.0.0.1/udp/4001/quic-v1"), b = ma("/ip4/10.0.0.2/udp/4001/quic-v1");
  // 100 learned peers whose addresses lapse after 11 minutes, plus peer 0 with a permanent
  // address: 101 in all.
  for (int i = 1; i <= 100; ++i) book.AddLearned(peer(i), {a, b}, kRecentlyConnectedAddrTTL);
  book.AddAddrs(peer(0), {a}, kPermanentAddrTTL);
  EXPECT_EQ(book.PeerCount(), 101u);
  clock.advance(std::chrono::minutes(11));
  book.AddAddrs(peer(0), {b}, kRecentlyConnectedAddrTTL);  // a write after the sweep interval
  // The sweep runs inside the write, so the 100 lapsed peers are removed, not just hidden, and
  // only peer 0 is left.
  EXPECT_EQ(book.PeerCount(), 1u);

  book.AddLearned(peer(1), {a, b}, kRecentlyConnectedAddrTTL);
  book.AddAddrs(peer(1), {a}, std::chrono::minutes(2));  // given as well: no longer only learned
  book.AddLearned(peer(0), {a}, kRecentlyConnectedAddrTTL);
  book.ForgetLearned(peer(1));
  book.ForgetLearned(peer(0));
  // For peer 1, the given a survives ForgetLearned and the learned-only b goes; for peer 0, both
  // given addresses stay.
  EXPECT_EQ(book.Addrs(peer(1)), std::vector<Multiaddr>{a});
  EXPECT_EQ(book.Addrs(peer(0)).size(), 2u);
  book.AddLearned(peer(2), {a}, kRecentlyConnectedAddrTTL);
  book.ForgetLearned(peer(2));
  // Peer 2 had only learned addresses, so forgetting them removes the peer itself.
  EXPECT_EQ(book.PeerCount(), 2u);
}

TEST(AddrBook, PerPeerListIsBounded) {
  FakeClock clock;
  MemoryAddrBook book(clock);
  std::vector<Multiaddr> many;
  for (int i = 0; i < 300; ++i)
    many.push_back(ma(("/ip4/10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/udp/1/quic-v1").c_str()));
  book.AddAddrs(peer(0), many, kPermanentAddrTTL);
  EXPECT_EQ(book.Addrs(peer(0)).size(), MemoryAddrBook::kMaxAddrsPerPeer);
}

class FakeConn : public Conn {
 public:
  // The open time is 1000 - age hours after the epoch, so a larger age means an earlier open; peer
  // 0's ages 900 to 903 make its connections the oldest.
  FakeConn(PeerID p, int age) : p_(std::move(p)), opened_(WallTime() + std::chrono::hours(1000 - age)) {}
  std::string ID() const override { return p_.toString(); }
  PeerID RemotePeer() const override { return p_; }
  Multiaddr RemoteMultiaddr() const override { return {}; }
  Multiaddr LocalMultiaddr() const override { return {}; }
  WallTime Opened() const override { return opened_; }
  bool Limited() const override { return false; }
  bool IsClosed() const override { return false; }
  Error Close() override { return {}; }

 private:
  PeerID p_;
  WallTime opened_;
};

TEST(ConnManager, ProtectionTagsAndTrimming) {
  TagConnManager cm;
  cm.Protect(peer(0), "talvo-configured-neighbor");
  cm.Protect(peer(0), "talvo-relay-transport");
  EXPECT_TRUE(cm.IsProtected(peer(0), ""));
  EXPECT_TRUE(cm.IsProtected(peer(0), "talvo-relay-transport"));
  EXPECT_FALSE(cm.IsProtected(peer(1), ""));
  // Returns true because the peer is still protected under another tag.
  EXPECT_TRUE(cm.Unprotect(peer(0), "talvo-relay-transport"));  // still under the other tag
  EXPECT_FALSE(cm.Unprotect(peer(0), "talvo-configured-neighbor"));
  EXPECT_FALSE(cm.IsProtected(peer(0), ""));

  // 194 connections: peer 0 (protected) holds the 4 oldest; the trim closes
  // the oldest unprotected ones down to 160.
  cm.Protect(peer(0), "talvo-configured-neighbor");
  std::vector<ConnPtr> open;
  for (int i = 0; i < 4; ++i) open.push_back(std::make_shared<FakeConn>(peer(0), 900 + i));
  for (int i = 0; i < 190; ++i) open.push_back(std::make_shared<FakeConn>(peer(1 + i % 3), i));
  // Exactly 192 connections at a high mark of 192 is not over the limit, so nothing is trimmed.
  EXPECT_TRUE(connsToTrim(std::vector<ConnPtr>(open.begin(), open.begin() + 192), cm, 192, 160).empty());
  auto victims = connsToTrim(open, cm, kConnHighWater, kConnLowWater);
  // 194 - 160 = 34 are closed, and none of them belong to the protected peer 0.
  ASSERT_EQ(victims.size(), 34u);
  for (auto& v : victims) EXPECT_NE(v->RemotePeer(), peer(0));
  // The last connection (age 189) is the oldest unprotected one, and it comes first.
  EXPECT_EQ(victims.front()->Opened(), open.back()->Opened());  // oldest first
}

}  // namespace
}  // namespace lk::p2p
