/*
 * Checks Multiaddr parsing, printing and binary encoding against fixed tables. Each round-trip
 * case must parse, encode to a given hex form, print back unchanged, and decode from that hex to
 * an equal value. Other tables check that spelling variants print in one normal form. They also
 * check that malformed text and bytes are refused, including embedded NUL bytes and inputs past
 * the text or binary length bounds. The last test checks that a relayed address exposes its
 * components in order through last, valueFor, has, withoutLast and encapsulate.
 */
#include "p2p/multiaddr.h"

#include <gtest/gtest.h>

#include "p2p/peer_id.h"

namespace lk::p2p {
namespace {

// kIDHex is the hex that must follow the p2p component's prefix in the binary case that embeds
// kID; kRelay is a second peer ID that serves as the relay hop.
constexpr const char* kID = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
constexpr const char* kIDHex = "0024080112202ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336b";
constexpr const char* kRelay = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

TEST(Multiaddr, TextAndBinaryForms) {
  const struct {
    std::string text;
    std::string hex;
  } cases[] = {
      {"/ip4/192.0.2.42/tcp/443", "04c000022a0601bb"},
      {"/ip6/::1/udp/4001/quic-v1", "2900000000000000000000000000000001" "91020fa1" "cd03"},
      {"/dns4/example.com/tcp/80", "360b6578616d706c652e636f6d" "060050"},
      {"/dns6/h.test/udp/1/quic", "3706682e74657374" "91020001" "cc03"},
      {"/dnsaddr/boot.test", "3809626f6f742e74657374"},
      {"/p2p-circuit", "a202"},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + std::string(kID),
       "047f000001" "91020fa1" "cd03" "a50326" + std::string(kIDHex)},
      {"/ip4/10.0.0.1/udp/9/webrtc-direct/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g",
       "040a000001" "91020009" "9802" "d20322" "1220c3ab8ff13720e8ad9047dd39466b3c8974e592c2fa383d4a3960714caef0c4f2"},
      {"/ip4/1.2.3.4/tcp/1/ws", "0401020304" "060001" "dd03"},
      {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport", "0401020304" "91020001" "cd03" "d103"},
      {"/webrtc", "9902"},
  };
  // The expected hex is decoded on its own and compared with the parsed value, so the encoder and
  // the decoder are each checked against the table and not only against each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Multiaddr::parse(c.text);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(hexEncode(m->bytes()), c.hex);
    EXPECT_EQ(m->toString(), c.text);
    auto b = Multiaddr::fromBytes(*hexDecode(c.hex));
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(*b, *m);
  }
}

// Shows normalisation: a trailing slash is dropped, ipfs prints as p2p, a peer ID in its other
// text form prints in the Qm form, IPv6 is lowercased and compressed, and leading zeros in a port
// vanish.
TEST(Multiaddr, TextIsNormalised) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
      {"/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
       "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
      {"/ip6/2001:DB8:0:0::1/udp/0", "/ip6/2001:db8::1/udp/0"},
      {"/ip4/1.2.3.4/tcp/0080", "/ip4/1.2.3.4/tcp/80"},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::parse(c.in);
    ASSERT_TRUE(m.ok()) << c.in << ": " << m.error().message();
    EXPECT_EQ(m->toString(), c.out);
  }
}

TEST(Multiaddr, InvalidTextIsRefused) {
  const char* cases[] = {
      "",
      "/",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/256.1.1.1",
      "/ip4/1.2.3",
      "/ip6/1.2.3.4",
      "/ip6/fe80::1%eth0",
      "/tcp/65536",
      "/tcp/-1",
      "/tcp/+1",
      "/udp/1x",
      "/foo/1",
      "/ip4/1.2.3.4//tcp/1",
      "/p2p/notapeerid",
      "/p2p",
      "/certhash/zzz",
      "/dns4",
  };
  // Each listed string must be refused whole; a partly parsed prefix does not count as success.
  for (const char* c : cases) EXPECT_FALSE(Multiaddr::parse(c).ok()) << c;
  // A 256-character DNS name is refused, while the 255-character names below parse.
  EXPECT_FALSE(Multiaddr::parse("/dns4/" + std::string(256, 'a')).ok());
  // The length argument keeps the embedded NUL, which a plain C string would end at; 20 counts the
  // bytes through "/udp/1".
  EXPECT_FALSE(Multiaddr::parse(std::string("/ip4/1.2.3.4\0x/udp/1", 20)).ok());
  EXPECT_FALSE(Multiaddr::parse(std::string("/dns4/a\0b/udp/1", 15)).ok());
  std::string longText, longBinary;
  // 1700 copies of the 5-character "/quic" give 8500 characters; each piece is valid, so only the
  // text length can cause the refusal.
  for (int i = 0; i < 1700; ++i) longText += "/quic";  // over the text bound
  // Each segment is 6 + 255 = 261 characters, so five segments overrun the binary bound while the
  // first three alone still parse.
  for (int i = 0; i < 5; ++i) longBinary += "/dns4/" + std::string(255, 'a');  // over the binary bound
  EXPECT_FALSE(Multiaddr::parse(longText).ok());
  EXPECT_FALSE(Multiaddr::parse(longBinary).ok());
  EXPECT_TRUE(Multiaddr::parse(longBinary.substr(0, 3 * 261)).ok());
  // The longest text per byte still prints to text that parses back.
  Bytes widest;
  // Each 2-byte component prints as 14 characters, so 1024 bytes become 7168 characters of text,
  // and the text bound must admit that much.
  for (int i = 0; i < 512; ++i) widest += "\x98\x02";  // webrtc-direct
  auto w = Multiaddr::fromBytes(widest);
  ASSERT_TRUE(w.ok());
  // If the text bound were tighter than the widest printable binary, a valid decoded address could
  // not be parsed back from its own text.
  auto reparsed = Multiaddr::parse(w->toString());
  ASSERT_TRUE(reparsed.ok()) << reparsed.error().message();
  EXPECT_EQ(*reparsed, *w);
}

TEST(Multiaddr, InvalidBinaryIsRefused) {
  const struct {
    const char* name;
    Bytes b;
  } cases[] = {
      {"empty", ""},
      {"truncated ip4", Bytes("\x04\x01\x02", 3)},
      {"truncated port", Bytes("\x06\x01", 2)},
      {"unknown code", Bytes("\x05\x00", 2)},
      {"unterminated varint", Bytes("\x91", 1)},
      {"length beyond end", Bytes("\x36\x05" "ab", 4)},
      {"slash in a name", Bytes("\x36\x03" "a/b", 5)},
      {"NUL in a name", Bytes("\x2a\x03" "a\0b", 5)},
      {"empty name", Bytes("\x36\x00", 2)},
      {"bad p2p multihash", Bytes("\xa5\x03\x03\x12\x20\x00", 6)},
  };
  // Each case is named for its single defect, and fromBytes must refuse the whole buffer rather
  // than return the components before the fault.
  for (const auto& c : cases) EXPECT_FALSE(Multiaddr::fromBytes(c.b).ok()) << c.name;
}

TEST(Multiaddr, RelayCircuitComponents) {
  std::string text = "/ip4/192.0.2.1/udp/4001/quic-v1/p2p/" + std::string(kRelay) + "/p2p-circuit/p2p/" + kID;
  auto m = Multiaddr::parse(text);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto last = m->last();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->code, proto::P2P);
  EXPECT_EQ(last->value, PeerID::decode(kID)->bytes());
  // valueFor returns the first matching component, which is the relay's ID, while last() gives the
  // target peer after the circuit.
  EXPECT_EQ(*m->valueFor(proto::P2P), PeerID::decode(kRelay)->bytes()) << "first p2p component is the relay";
  EXPECT_TRUE(m->has(proto::P2PCircuit));
  EXPECT_FALSE(m->has(proto::TCP));
  EXPECT_EQ(m->withoutLast().toString(),
            "/ip4/192.0.2.1/udp/4001/quic-v1/p2p/" + std::string(kRelay) + "/p2p-circuit");
  // Removing the last component and then encapsulating a one-component /p2p address must rebuild
  // an equal Multiaddr.
  EXPECT_EQ(m->withoutLast().encapsulate(*Multiaddr::parse("/p2p/" + std::string(kID))), *m);
  // The six components are ip4, udp, quic-v1, p2p, p2p-circuit and p2p.
  EXPECT_EQ(m->components().size(), 6u);
}

}  // namespace
}  // namespace lk::p2p
