// Which addresses a hole punch dials, and how often a peer may ask.
#include "p2p/hole_punch.h"

#include <gtest/gtest.h>

#include "p2p/keys.h"

namespace lk::p2p {
namespace {

using namespace std::chrono_literals;

// Parses a multiaddr for the tables below. Text that fails to parse fails the test with that text
// and yields a default Multiaddr, so the loop goes on.
Multiaddr ma(const std::string& s) {
  auto m = Multiaddr::parse(s);
  EXPECT_TRUE(m.ok()) << s;
  return m.ok() ? *m : Multiaddr();
}

TEST(HolePunch, PlausibleAddresses) {
  const std::string peer = PeerID::fromPublicKey(generateEd25519()->publicKey()).toString();
  const std::vector<Multiaddr> own{ma("/ip4/192.0.2.7/udp/4001/quic-v1"), ma("/ip4/10.0.0.2/udp/4001/quic-v1")};
  struct Case {
    std::string addr;
    bool kept;
  } cases[] = {
      {"/ip4/198.51.100.1/udp/4001/quic-v1", true},
      {"/ip4/10.1.0.2/udp/55000/quic-v1", true},  // the peer's own LAN address
      {"/ip4/198.51.100.2/udp/4001/quic-v1/p2p/" + peer, true},
      {"/ip6/2001:db8::1/udp/4001/quic-v1", true},
      {"/ip4/192.0.2.7/udp/4001/quic-v1", false},  // ours
      {"/ip4/192.0.2.7/udp/4001/quic-v1/p2p/" + peer, false},
      {"/ip4/10.0.0.2/udp/4001/quic-v1", false},  // ours
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false},
      {"/ip4/127.8.9.10/udp/4001/quic-v1", false},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", false},
      {"/ip4/0.1.2.3/udp/4001/quic-v1", false},
      {"/ip4/224.0.0.251/udp/5353/quic-v1", false},
      {"/ip4/255.255.255.255/udp/4001/quic-v1", false},
      {"/ip4/169.254.3.4/udp/4001/quic-v1", false},
      {"/ip4/198.51.100.1/udp/0/quic-v1", false},
      {"/ip6/::1/udp/4001/quic-v1", false},
      {"/ip6/::/udp/4001/quic-v1", false},
      {"/ip6/ff02::1/udp/4001/quic-v1", false},
      {"/ip6/fe80::1/udp/4001/quic-v1", false},
      {"/ip6/::ffff:127.0.0.1/udp/4001/quic-v1", false},
      {"/dns4/example.com/udp/4001/quic-v1", false},  // never looked up for a stranger's sake
      {"/ip4/198.51.100.1/udp/4001/quic", false},
      {"/ip4/198.51.100.1/tcp/4001", false},
      {"/ip4/198.51.100.1/udp/4001/quic-v1/p2p/" + peer + "/p2p-circuit", false},
  };
  for (const auto& c : cases) {
    // Each case passes a one-address list, so the result has size 1 if the address is kept and 0
    // if it is dropped.
    auto got = plausiblePunchAddrs({ma(c.addr)}, own);
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.addr;
  }
  // Each once, without the /p2p part, and no more than the cap.
  std::vector<Multiaddr> many{ma("/ip4/198.51.100.1/udp/1/quic-v1"), ma("/ip4/198.51.100.1/udp/1/quic-v1/p2p/" + peer)};
  // The two port-1 entries differ only in /p2p and collapse into one address. The result keeps
  // input order up to kMaxPunchDialAddrs, so port 1 comes first and port 2 second.
  for (int i = 2; i < 40; ++i) many.push_back(ma("/ip4/198.51.100.1/udp/" + std::to_string(i) + "/quic-v1"));
  auto got = plausiblePunchAddrs(many, own);
  ASSERT_EQ(got.size(), kMaxPunchDialAddrs);
  EXPECT_EQ(got[0], ma("/ip4/198.51.100.1/udp/1/quic-v1"));
  EXPECT_EQ(got[1], ma("/ip4/198.51.100.1/udp/2/quic-v1"));
}

TEST(HolePunch, AttemptsPerPeerPerMinute) {
  FakeClock clock;
  // The limit is three attempts per peer per minute. Attempts at t=0, 10 and 20 s pass, and the
  // fourth, at t=30, is refused. At t=59 the window still holds all three, so it is refused again.
  // At t=60 the attempt from t=0 ages out, which frees exactly one slot. That slot is used at
  // once, so the next call at t=60 is refused.
  PunchLimiter lim(clock, 3);
  PeerID a = PeerID::fromPublicKey(generateEd25519()->publicKey());
  PeerID b = PeerID::fromPublicKey(generateEd25519()->publicKey());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(lim.allow(a)) << i;
    clock.advance(10s);
  }
  EXPECT_FALSE(lim.allow(a));
  // Another peer has its own count, so a's exhausted allowance does not affect b.
  EXPECT_TRUE(lim.allow(b));  // per peer
  clock.advance(29s);
  EXPECT_FALSE(lim.allow(a));
  clock.advance(1s);
  EXPECT_TRUE(lim.allow(a));  // the first attempt left the window
  EXPECT_FALSE(lim.allow(a));
}

}  // namespace
}  // namespace lk::p2p
