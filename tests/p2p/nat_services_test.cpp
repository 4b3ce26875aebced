/*
 * Tests the AutoNAT dial-back service and the hole-punch message codec. dialBackCandidates filters
 * offered addresses against the IP a request was observed from. DialBackLimiter, driven by a fake
 * clock, bounds dial-backs per peer and overall. Two loopback QUIC hosts exercise the service end
 * to end: they send a length-delimited dial request over the autonat protocol and read one
 * response.
 */
#include "p2p/nat_services.h"

#include <gtest/gtest.h>

#include <thread>

#include "p2p/pb/autonat.pb.h"
#include "p2p/quic_host.h"
#include "p2p/raw_stream.h"

namespace lk::p2p {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so this helper only suits literals known to be
// valid.
Multiaddr ma(const std::string& s) { return *Multiaddr::parse(s); }

// Port mapping is turned off. On failure the helper records a test failure and returns null, so
// callers must check the pointer.
std::shared_ptr<QuicHost> newHost() {
  HostTuning t;
  t.portMapping = false;
  auto h = NewHost(Context::background(), *generateEd25519(), HostOptions{"127.0.0.1", 0, nullptr, true}, t);
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.ok() ? *h : nullptr;
}

TEST(AutoNAT, DialBackOnlyToTheObservedIP) {
  Multiaddr observed = ma("/ip4/203.0.113.7/udp/5000/quic-v1");
  std::vector<Multiaddr> offered = {
      ma("/ip4/203.0.113.7/udp/4001/quic-v1"), ma("/ip4/198.51.100.1/udp/4001/quic-v1"),  // third party
      ma("/dns4/example.com/udp/4001/quic-v1"),                                            // never resolved
      ma("/ip4/203.0.113.7/tcp/4001"),                                                     // not QUIC
      ma("/ip4/203.0.113.7/udp/4002/quic-v1"), ma("/ip4/203.0.113.7/udp/4003/quic-v1"),
      ma("/ip4/203.0.113.7/udp/4004/quic-v1"), ma("/ip4/203.0.113.7/udp/4005/quic-v1"),
  };
  // Five offers share the observed IP over UDP with quic-v1. The size check needs the list cut to
  // exactly kMaxDialBackAddrs, and each one kept must be on that IP.
  auto c = dialBackCandidates(offered, observed);
  ASSERT_EQ(c.size(), kMaxDialBackAddrs);
  for (auto& a : c) EXPECT_EQ(a.toString().rfind("/ip4/203.0.113.7/udp/", 0), 0u) << a.toString();
  // An observed address with no IP yields no candidates.
  EXPECT_TRUE(dialBackCandidates(offered, ma("/p2p-circuit")).empty());
}

TEST(AutoNAT, RateLimits) {
  FakeClock clock;
  DialBackLimiter lim(clock, 90s, 3);
  PeerID p[5];
  for (auto& x : p) x = PeerID::fromPublicKey(generateEd25519()->publicKey());
  // Trace: p0, p1 and p2 are allowed, a repeat of p0 is refused, and p3 is refused as the fourth
  // in the minute. At 61 s p3 is allowed but p0 is not. At 91 s p0 is allowed again.
  EXPECT_TRUE(lim.allow(p[0]));
  EXPECT_FALSE(lim.allow(p[0]));  // same peer again
  EXPECT_TRUE(lim.allow(p[1]));
  EXPECT_TRUE(lim.allow(p[2]));
  EXPECT_FALSE(lim.allow(p[3]));  // three in this minute
  clock.advance(61s);
  EXPECT_TRUE(lim.allow(p[3]));
  EXPECT_FALSE(lim.allow(p[0]));  // 61 s after its last
  clock.advance(30s);
  EXPECT_TRUE(lim.allow(p[0]));
}

// Opens a stream, writes one delimited request and reads one delimited reply of at most
// kMaxNatMessage bytes. On failure it returns a default message, whose fields then fail the
// caller's checks.
pb::AutoNAT askDialBack(const std::shared_ptr<QuicHost>& from, const PeerID& to, const DialRequest& req) {
  auto ctx = Context::withTimeout(Context::background(), 20s);
  auto s = from->NewStream(ctx, to, {std::string(kAutonatProtocol)});
  EXPECT_TRUE(s.ok());
  pb::AutoNAT out;
  if (!s.ok()) return out;
  Bytes m = delimited(encodeDialRequest(req));
  (*s)->Write(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
  BufferedReader r(ioOf(**s).read);
  auto back = r.readDelimited(kMaxNatMessage);
  EXPECT_TRUE(back.ok());
  if (back.ok()) out.ParseFromString(*back);
  return out;
}

TEST(AutoNAT, ServiceDialsBackOnceAndRefusesOthers) {
  auto a = newHost(), b = newHost();
  ASSERT_TRUE(a && b);
  // Connect returns an error value, so false means the connection succeeded.
  ASSERT_FALSE(b->Connect(Context::withTimeout(Context::background(), 10s), AddrInfo{a->ID(), a->Addrs()}));

  // The request names a's ID while coming from b, and the service answers E_BAD_REQUEST.
  auto foreign = askDialBack(b, a->ID(), DialRequest{a->ID(), b->Addrs()});
  EXPECT_EQ(foreign.dialresponse().status(), pb::AutoNAT::E_BAD_REQUEST);
  // An address on an IP other than the one b connected from is refused rather than dialled.
  auto thirdParty = askDialBack(b, a->ID(), DialRequest{b->ID(), {ma("/ip4/198.51.100.1/udp/4001/quic-v1")}});
  EXPECT_EQ(thirdParty.dialresponse().status(), pb::AutoNAT::E_DIAL_REFUSED);

  auto ok = askDialBack(b, a->ID(), DialRequest{b->ID(), b->Addrs()});
  EXPECT_EQ(ok.type(), pb::AutoNAT::DIAL_RESPONSE);
  EXPECT_EQ(ok.dialresponse().status(), pb::AutoNAT::OK) << ok.dialresponse().statustext();
  // The reply carries the address that was dialled back, in binary form.
  EXPECT_EQ(ok.dialresponse().addr(), b->Addrs()[0].bytes());
  // The same peer asking again right away is refused, in line with the per-peer limit shown in
  // RateLimits.
  auto again = askDialBack(b, a->ID(), DialRequest{b->ID(), b->Addrs()});
  EXPECT_EQ(again.dialresponse().status(), pb::AutoNAT::E_DIAL_REFUSED);
  a->Close();
  b->Close();
}

TEST(HolePunch, MessageCodec) {
  HolePunchMsg m{false, {ma("/ip4/198.51.100.1/udp/4001/quic-v1")}};
  auto back = decodeHolePunch(encodeHolePunch(m));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->sync);
  EXPECT_EQ(back->addrs, m.addrs);
  EXPECT_TRUE(decodeHolePunch(encodeHolePunch(HolePunchMsg{true, {}}))->sync);
  // A truncated message and an empty one both fail to decode.
  EXPECT_FALSE(decodeHolePunch("\x08").ok());
  EXPECT_FALSE(decodeHolePunch("").ok());  // type is required
}

}  // namespace
}  // namespace lk::p2p
