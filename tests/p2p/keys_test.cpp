/*
 * Checks the key codec against fixed vectors for four key types: each private key must unmarshal,
 * marshal back to the very same bytes, yield the listed public key and peer ID, and sign a message
 * that the parsed public key verifies. The remaining cases generate ed25519 keys and round-trip
 * them, accept an older ed25519 encoding only while its two public-key copies agree, refuse a
 * range of malformed messages, and skip fields the codec does not know.
 */
#include "p2p/keys.h"

#include <gtest/gtest.h>

#include "p2p/peer_id.h"
#include "p2p/key_vectors.h"

namespace lk::p2p {
namespace {

// Bad hex records a failure but still returns empty bytes, so the test goes on and the mismatch
// also shows in later checks.
Bytes unhex(const char* h) {
  auto b = hexDecode(h);
  EXPECT_TRUE(b.ok()) << h;
  return b.ok() ? *b : Bytes();
}

struct VectorCase {
  const char* name;
  KeyType type;
  const char* priv;
  const char* pub;
  const char* peerID;  // base58 of the multihash, derived independently
};

// One entry per supported key type.
const VectorCase kVectors[] = {
    {"ed25519", KeyType::Ed25519, testdata::kEd25519Private, testdata::kEd25519Public,
     "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
    {"secp256k1", KeyType::Secp256k1, testdata::kSecp256k1Private, testdata::kSecp256k1Public,
     "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY"},
    {"ecdsa", KeyType::ECDSA, testdata::kECDSAPrivate, testdata::kECDSAPublic,
     "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk"},
    {"rsa", KeyType::RSA, testdata::kRSAPrivate, testdata::kRSAPublic, "QmaeANgBs1DTSxWSrPPtobgQuxW8XTfsS4ydbK4rCHzqxG"},
};

TEST(Keys, PublishedVectorsDeriveTheirPublicKeysAndPeerIDs) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto priv = unmarshalPrivateKey(unhex(v.priv));
    ASSERT_TRUE(priv.ok()) << priv.error().message();
    EXPECT_EQ(priv->type(), v.type);
    // The codec must give back the exact input bytes, not merely an equivalent key.
    EXPECT_EQ(priv->marshal(), unhex(v.priv)) << "private key must marshal back to the same bytes";
    // Comparing hex strings makes a failure print readable bytes.
    EXPECT_EQ(hexEncode(priv->publicKey().marshal()), hexEncode(unhex(v.pub)));

    auto pub = unmarshalPublicKey(unhex(v.pub));
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    EXPECT_EQ(pub->marshal(), unhex(v.pub));
    EXPECT_EQ(PeerID::fromPublicKey(*pub).toString(), v.peerID);
    EXPECT_EQ(PeerID::fromPublicKey(priv->publicKey()).toString(), v.peerID);

    // Signatures made with the private key verify with the parsed public key.
    auto sig = priv->sign("message");
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_TRUE(*pub->verify("message", *sig));
    // A single changed letter must make verification fail.
    EXPECT_FALSE(*pub->verify("messagf", *sig));
  }
}

TEST(Keys, GeneratedEd25519RoundTrips) {
  auto k = generateEd25519();
  ASSERT_TRUE(k.ok());
  Bytes pb = k->marshal();
  // A marshalled ed25519 private key has a fixed size of 68 bytes and starts with the same four
  // bytes every time.
  ASSERT_EQ(pb.size(), 68u);
  EXPECT_EQ(pb.substr(0, 4), Bytes("\x08\x01\x12\x40", 4));
  auto again = unmarshalPrivateKey(pb);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->publicKey(), k->publicKey());
  auto other = generateEd25519();
  // Two generated keys must differ.
  EXPECT_NE(other->publicKey(), k->publicKey());
}

TEST(Keys, OlderEd25519FormWithRepeatedPublicKey) {
  // The first four bytes of the vector are dropped; the rebuilt message puts its own four-byte
  // header first and appends the bytes from offset 32 of raw again, the repeated public key of the
  // older form.
  Bytes raw = unhex(testdata::kEd25519Private).substr(4);
  Bytes pb = Bytes("\x08\x01\x12\x60", 4) + raw + raw.substr(32);
  auto k = unmarshalPrivateKey(pb);
  ASSERT_TRUE(k.ok()) << k.error().message();
  EXPECT_EQ(k->publicKey().marshal(), unhex(testdata::kEd25519Public));
  // With the trailing copy changed, the two public-key copies disagree and the key must be
  // refused.
  pb.back() ^= 1;  // the two copies now differ
  EXPECT_FALSE(unmarshalPrivateKey(pb).ok());
}

TEST(Keys, MalformedMessagesAreRefused) {
  Bytes ed = unhex(testdata::kEd25519Private);
  Bytes wrongPub = ed;
  wrongPub.back() ^= 1;  // public half no longer matches the seed
  const struct {
    const char* name;
    Bytes pb;
  } cases[] = {
      {"empty", ""},
      {"type only", Bytes("\x08\x01", 2)},
      {"data only", Bytes("\x12\x01\x00", 3)},
      {"unknown type", Bytes("\x08\x09\x12\x01\x00", 5)},
      {"truncated data", ed.substr(0, ed.size() - 1)},
      {"bad varint", Bytes("\x08\xff", 2)},
      {"short ed25519", Bytes("\x08\x01\x12\x02" "ab", 5)},
      {"mismatched ed25519 halves", wrongPub},
      {"zero secp256k1 scalar", Bytes("\x08\x02\x12\x20", 4) + Bytes(32, '\0')},
      {"garbage rsa", Bytes("\x08\x00\x12\x03" "abc", 7)},
      {"oversized", Bytes("\x08\x00\x12\x80\x80\x01", 6) + Bytes(16384, 'x')},
  };
  // Every case must be refused; none may parse into a key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(unmarshalPrivateKey(c.pb).ok());
  }
  EXPECT_FALSE(unmarshalPublicKey(Bytes("\x08\x02\x12\x21", 4) + Bytes(33, '\x05')).ok()) << "not a curve point";
  // A type 3 public key whose two data bytes cannot parse must be refused as well.
  EXPECT_FALSE(unmarshalPublicKey(Bytes("\x08\x03\x12\x02\x30\x00", 6)).ok());
}

TEST(Keys, UnknownFieldsAreSkipped) {
  // Field 3 (varint) and field 4 (bytes) around the two known fields.
  Bytes pb = Bytes("\x18\x05", 2) + unhex(testdata::kEd25519Public) + Bytes("\x22\x01x", 3);
  // The unknown fields are skipped and marshal writes only the known ones, so the output equals
  // the plain vector.
  auto pub = unmarshalPublicKey(pb);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(pub->marshal(), unhex(testdata::kEd25519Public));
}

}  // namespace
}  // namespace lk::p2p
