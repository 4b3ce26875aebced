#include "p2p/inbound_ledger.h"

#include <gtest/gtest.h>

#include "p2p/keys.h"

namespace lk::p2p {
namespace {

PeerID newPeer() { return PeerID::fromPublicKey(generateEd25519()->publicKey()); }

// Small limits so that each rule shows with a handful of slots.
constexpr SlotLimits kSmall{/*strangerPerPeer=*/3, /*strangerPerProtocol=*/2, /*strangersTotal=*/5,
                            /*protectedPerPeer=*/4, /*total=*/8};

TEST(SlotLedger, PerPeerAndPerProtocolLimitsOfStrangers) {
  SlotLedger l(kSmall);
  PeerID a = newPeer();
  std::uint64_t id = 0;
  EXPECT_TRUE(l.admit(++id, a, "/link", true).ok);
  EXPECT_TRUE(l.admit(++id, a, "/link", true).ok);
  EXPECT_FALSE(l.admit(++id, a, "/link", true).ok) << "third of one protocol";
  EXPECT_TRUE(l.admit(++id, a, "/ping", true).ok);
  EXPECT_FALSE(l.admit(++id, a, "/other", true).ok) << "fourth of one peer";
  EXPECT_EQ(l.held(a), 3u);
  l.release(1);
  EXPECT_TRUE(l.admit(++id, a, "/link", true).ok) << "a released slot is free again";
  l.release(1);  // twice: nothing
  EXPECT_EQ(l.held(a), 3u);
  EXPECT_EQ(l.strangers(), 3u);
}

TEST(SlotLedger, FullStrangerShareIsTakenFromTheBiggestHolder) {
  SlotLedger l(kSmall);
  PeerID big = newPeer(), mid = newPeer(), phone = newPeer();
  std::uint64_t id = 0;
  for (const char* p : {"/a", "/b", "/c"}) ASSERT_TRUE(l.admit(++id, big, p, true).ok);  // ids 1-3
  for (const char* p : {"/a", "/b"}) ASSERT_TRUE(l.admit(++id, mid, p, true).ok);        // ids 4-5
  ASSERT_EQ(l.strangers(), 5u);

  // A newcomer takes the oldest slot of the peer holding the most.
  auto a = l.admit(++id, phone, "/link", true);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.evicted, 1u);
  EXPECT_EQ(l.held(big), 2u);
  EXPECT_EQ(l.strangers(), 5u);

  // Nobody would still hold more than the asker after giving a slot up:
  // refused, so that slots do not swing between peers.
  EXPECT_FALSE(l.admit(++id, mid, "/c", true).ok);
  EXPECT_FALSE(l.admit(++id, phone, "/ping", true).ok);
  EXPECT_EQ(l.held(phone), 1u);
  // A freed slot goes to whoever asks next.
  l.release(4);
  EXPECT_TRUE(l.admit(++id, phone, "/ping", true).ok);
}

TEST(SlotLedger, ProtectedPeersTakeRoomFromStrangersOnly) {
  SlotLedger l(kSmall);
  PeerID s1 = newPeer(), s2 = newPeer(), paired = newPeer(), relay = newPeer();
  std::uint64_t id = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.admit(++id, s1, "/p" + std::to_string(i % 2), true).ok);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(l.admit(++id, s2, "/p" + std::to_string(i), true).ok);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.admit(++id, paired, "/fwd", false).ok);
  ASSERT_EQ(l.total(), 8u);

  // The whole pool is in use: the relay takes a stranger's slot.
  auto r = l.admit(++id, relay, "/stop", false);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.evicted, 1u);
  EXPECT_TRUE(l.admit(++id, paired, "/fwd", false).ok);
  EXPECT_FALSE(l.admit(++id, paired, "/fwd", false).ok) << "a protected peer's own limit";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.admit(++id, relay, "/stop", false).ok);
  // Only protected peers hold slots now: nothing left to take.
  EXPECT_EQ(l.strangers(), 0u);
  EXPECT_FALSE(l.admit(++id, newPeer(), "/stop", false).ok);
  EXPECT_FALSE(l.admit(++id, newPeer(), "/link", true).ok);
}

}  // namespace
}  // namespace lk::p2p
