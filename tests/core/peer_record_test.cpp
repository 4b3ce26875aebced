/*
 * Tests record validation and the pairing code built on it. ValidatePeerRecord checks a record in
 * a fixed order (version, peer ID, address count, then each address) and returns a sorted,
 * deduplicated copy, leaving its input alone. PairingCode validates and writes compact JSON in
 * unpadded URL-safe base64. ParsePairingCode measures length, trims, decodes, reads the JSON and
 * validates. Errors are compared whole, or by prefix where the tail comes from a parser.
 */
#include "talvocore/core/peer_record.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "p2p/peer_id.h"

namespace lk::core {
namespace {

const std::string P = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
const std::string R = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// quic ends the address with id, P by default; circuit routes through relay R and ends with
// target, so a circuit's own peer is the target, not the relay.
std::string quic(const std::string& ip, const std::string& id = P) { return "/ip4/" + ip + "/udp/4001/quic-v1/p2p/" + id; }
std::string circuit(const std::string& target) {
  return "/ip4/198.51.100.7/udp/4001/quic-v1/p2p/" + R + "/p2p-circuit/p2p/" + target;
}
// Lets the parse tests feed JSON that PairingCode would never write.
std::string codeOfJSON(const std::string& json) { return base64RawURLEncode(json); }

TEST(PeerRecord, ValidationErrorsInOrder) {
  const std::string tcp = "/ip4/192.0.2.1/tcp/4001/p2p/" + P;
  const std::string noP2P = "/ip4/192.0.2.1/udp/4001/quic-v1";
  // A case reaches the check it names only if every earlier check passes; "version 2 before a bad
  // ID" shows the version is checked before the ID, and the relay case fails because circuit(P)
  // ends with P, not R.
  const struct {
    const char* name;
    PeerRecord rec;
    std::string want;
  } cases[] = {
      {"version 0", {0, P, {quic("192.0.2.1")}}, "unsupported pairing version 0"},
      {"version 2 before a bad ID", {2, "bad", {}}, "unsupported pairing version 2"},
      {"bad ID", {1, "bad", {quic("192.0.2.1")}}, "invalid peer ID: "},
      {"no addresses", {1, P, {}}, "expected 1\u201332 addresses, got 0"},
      {"33 copies", {1, P, std::vector<std::string>(33, quic("192.0.2.1"))}, "expected 1\u201332 addresses, got 33"},
      {"not a multiaddr", {1, P, {"/ip4/300.1.1.1/udp/1/quic-v1"}}, "invalid multiaddr: "},
      {"no final p2p", {1, P, {noP2P}}, "address Peer ID does not match " + P + ": " + noP2P},
      {"other peer", {1, P, {quic("192.0.2.1", R)}}, "address Peer ID does not match " + P + ": " + quic("192.0.2.1", R)},
      {"tcp", {1, P, {tcp}}, "only QUIC v1 or relay circuit addresses supported: " + tcp},
      {"circuit for the relay itself", {1, R, {circuit(P)}}, "address Peer ID does not match " + R + ": " + circuit(P)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ValidatePeerRecord(c.rec);
    ASSERT_FALSE(v.ok());
    // A want that ends in a space is followed by parser text, so only the prefix is compared:
    // rfind(want, 0) is 0 only when the message starts with want.
    if (c.want.back() == ' ')
      EXPECT_EQ(v.error().message().rfind(c.want, 0), 0u) << v.error().message();
    else
      EXPECT_EQ(v.error().message(), c.want);
  }
}

TEST(PeerRecord, ValidFormIsDeduplicatedSortedAndKeepsTexts) {
  PeerRecord in{1, P, {quic("192.0.2.2"), circuit(P), quic("192.0.2.1"), quic("192.0.2.2")}};
  const PeerRecord copy = in;
  auto v = ValidatePeerRecord(in);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(in, copy) << "input unchanged";
  EXPECT_EQ(v->Addrs, (std::vector<std::string>{quic("192.0.2.1"), quic("192.0.2.2"), circuit(P)}));

  // The ID in an address is compared as bytes, so another text form matches,
  // and neither text is rewritten.
  std::string cid = p2p::PeerID::decode(P)->toCID();
  auto other = ValidatePeerRecord({1, cid, {quic("192.0.2.9", P)}});
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->PeerID, cid);
  EXPECT_EQ(other->Addrs[0], quic("192.0.2.9", P));
  // 32 copies pass while 33 copies fail above, so the count is taken before duplicates are
  // removed.
  EXPECT_TRUE(ValidatePeerRecord({1, P, std::vector<std::string>(32, quic("192.0.2.1"))}).ok());
}

TEST(PairingCode, EncodesCompactEscapedJSONWithVersionOne) {
  const std::string odd = "/dns4/a<b>&c.test/udp/1/quic-v1/p2p/" + P;
  // Version 7 is not refused, and the JSON below says 1, so PairingCode writes version 1 whatever
  // the record holds.
  auto code = PairingCode({7, P, {quic("192.0.2.2"), odd}});
  ASSERT_TRUE(code.ok()) << code.error().message();
  // No padding, no standard-alphabet characters and no line breaks.
  EXPECT_EQ(code->find_first_of("=+/\n"), std::string::npos);
  EXPECT_EQ(*base64RawURLDecode(*code),
            "{\"version\":1,\"peer_id\":\"" + P + "\",\"addrs\":[\"/dns4/a\\u003cb\\u003e\\u0026c.test/udp/1/quic-v1/p2p/" +
                P + "\",\"" + quic("192.0.2.2") + "\"]}");
  auto back = ParsePairingCode(*code);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The parsed record equals the validated form, not the input order.
  EXPECT_EQ(*back, *ValidatePeerRecord({1, P, {quic("192.0.2.2"), odd}}));
  EXPECT_EQ(PairingCode({1, P, {}}).error().message(), "expected 1\u201332 addresses, got 0");
}

TEST(PairingCode, ParseErrors) {
  const std::string good = "{\"version\":1,\"peer_id\":\"" + P + "\",\"addrs\":[\"" + quic("192.0.2.1") + "\"]}";
  const std::string goodCode = codeOfJSON(good);
  // Length is checked first, so the empty and 16385-byte codes never reach decoding. Whitespace
  // trims to nothing, so the JSON step reports end of input. "{}" yields version 0, and the
  // version is checked before anything else. The unknown member is refused while reading, before
  // validation could object to the empty addrs.
  const struct {
    const char* name;
    std::string code;
    std::string prefix;
  } cases[] = {
      {"empty", "", "invalid pairing code length"},
      {"too long", std::string(16385, 'A'), "invalid pairing code length"},
      {"white space only", "  \t\n ", "decode pairing record: unexpected end of JSON input"},
      {"padding", goodCode + "=", "decode pairing code: "},
      {"standard alphabet", "+/" + goodCode, "decode pairing code: "},
      {"not JSON", codeOfJSON("hello"), "decode pairing record: "},
      {"unknown member", codeOfJSON("{\"version\":1,\"peer_id\":\"" + P + "\",\"addrs\":[],\"note\":\"x\"}"),
       "decode pairing record: "},
      {"wrong type", codeOfJSON("{\"version\":\"1\"}"), "decode pairing record: "},
      {"array", codeOfJSON("[]"), "decode pairing record: "},
      {"version 2", codeOfJSON("{\"version\":2,\"peer_id\":\"" + P + "\",\"addrs\":[]}"), "unsupported pairing version 2"},
      {"missing members", codeOfJSON("{}"), "unsupported pairing version 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePairingCode(c.code);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  // The wrapped JSON error stays reachable through Is.
  EXPECT_TRUE(ParsePairingCode("   ").error().Is(json::errEndOfInput()));
  // JSON null reads as an empty record, so version 0 is reported.
  EXPECT_EQ(ParsePairingCode(codeOfJSON("null")).error().message(), "unsupported pairing version 0");
}

TEST(PairingCode, LengthIsMeasuredBeforeTrimming) {
  const std::string code = *PairingCode({1, P, {quic("192.0.2.1")}});
  // One leading space, the code, and trailing spaces up to kMaxPairingCode: 16384 bytes pass, and
  // one more space fails although the code is unchanged.
  std::string padded = " " + code + std::string(kMaxPairingCode - code.size() - 1, ' ');
  ASSERT_EQ(padded.size(), 16384u);
  EXPECT_TRUE(ParsePairingCode(padded).ok());
  EXPECT_EQ(ParsePairingCode(padded + " ").error().message(), "invalid pairing code length");
}

TEST(PairingCode, TolerantReading) {
  const std::string code = *PairingCode({1, P, {quic("192.0.2.1")}});
  // Broken over lines.
  std::string lines = code.substr(0, 10) + "\r\n" + code.substr(10, 20) + "\n" + code.substr(30);
  EXPECT_TRUE(ParsePairingCode(lines).ok());
  // Member names without regard to case; bytes after the first value ignored.
  auto r = ParsePairingCode(
      codeOfJSON("{\"VERSION\":1,\"Peer_Id\":\"" + P + "\",\"Addrs\":[\"" + quic("192.0.2.1") + "\"]} trailing"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->PeerID, P);
  // Other members are refused by a pairing code only.
  auto withNote = json::parse("{\"version\":1,\"peer_id\":\"" + P + "\",\"addrs\":[],\"note\":1}");
  // Passes despite an empty addrs list, so peerRecordFromJSON reads without validating.
  EXPECT_TRUE(peerRecordFromJSON(*withNote).ok());
  EXPECT_FALSE(peerRecordFromJSON(*withNote, true).ok());
}

}  // namespace
}  // namespace lk::core
