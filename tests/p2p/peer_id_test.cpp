/*
 * Checks PeerID decoding of text and bytes. The base58 and CID texts of one ID decode to equal
 * values, and each encoder turns the value back into the other text. An ID built from a public key
 * gives that key back, while a digest-based ID gives none. Malformed, oversized and wrongly coded
 * input is refused by decode and fromBytes.
 */
#include "p2p/peer_id.h"

#include <gtest/gtest.h>

#include <cctype>

#include "p2p/key_vectors.h"

namespace lk::p2p {
namespace {

constexpr const char* kEdID = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
constexpr const char* kShaID = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
// The same ID as kShaID, written as a CIDv1 (libp2p-key, base32).
constexpr const char* kShaCID = "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe";

TEST(PeerID, TextFormsDecodeToTheSameMultihash) {
  auto b58 = PeerID::decode(kShaID);
  auto cid = PeerID::decode(kShaCID);
  ASSERT_TRUE(b58.ok()) << b58.error().message();
  ASSERT_TRUE(cid.ok()) << cid.error().message();
  // Equality is on the decoded value, so the text form that was decoded makes no difference.
  EXPECT_EQ(*b58, *cid);
  EXPECT_EQ(hexEncode(b58->bytes()), "12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9");
  // toString of the value decoded from the CID gives the base58 text, and toCID of the value
  // decoded from base58 gives the CID text, so each encoder inverts decode.
  EXPECT_EQ(cid->toString(), kShaID);
  EXPECT_EQ(b58->toCID(), kShaCID);

  auto ed = PeerID::decode(kEdID);
  ASSERT_TRUE(ed.ok());
  EXPECT_EQ(ed->toString(), kEdID);
  auto viaCID = PeerID::decode(ed->toCID());
  ASSERT_TRUE(viaCID.ok());
  EXPECT_EQ(*viaCID, *ed);
  // Other multibase alphabets of the same CID.
  std::string upperText = ed->toCID();
  // Upper-casing the lower-case base32 CID changes its multibase prefix and alphabet together;
  // decode must still accept it and yield the same ID.
  for (char& c : upperText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto upper = PeerID::decode(upperText);
  ASSERT_TRUE(upper.ok()) << upper.error().message();
  EXPECT_EQ(*upper, *ed);
}

TEST(PeerID, IdentityIDsCarryTheirKey) {
  auto pub = unmarshalPublicKey(*hexDecode(testdata::kEd25519Public));
  ASSERT_TRUE(pub.ok());
  PeerID id = PeerID::fromPublicKey(*pub);
  EXPECT_EQ(static_cast<unsigned char>(id.bytes()[0]), 0x00);  // identity multihash
  auto back = id.extractPublicKey();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *pub);
  EXPECT_TRUE(id.matchesPublicKey(*pub));
  // A digest-based ID holds only a hash, so extractPublicKey has nothing to return.
  EXPECT_FALSE(PeerID::decode(kShaID)->extractPublicKey().has_value());
}

TEST(PeerID, InvalidTextsAreRefused) {
  // Builds a text whose identity digest is 43 bytes, one more than the bound that the assertion
  // message below names.
  const std::string longDigest = "1" + base58Encode(Bytes("\x00\x2b", 2) + Bytes(43, 'k'));
  const char* cases[] = {
      "",
      "Qm",                                                // too short to be a multihash
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",     // digest one byte short
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5NN",   // a byte after the digest
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx50",    // '0' is not base58
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SAx",
      "x12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",  // no such multibase
      "bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // CID of another codec
      "Zm9vYmFy",
  };
  for (const char* c : cases) EXPECT_FALSE(PeerID::decode(c).ok()) << c;
  // A 300-character text is refused whatever its digits would decode to.
  EXPECT_FALSE(PeerID::decode(std::string(300, '1')).ok());
  EXPECT_FALSE(PeerID::decode(longDigest).ok()) << "identity multihash above 42 bytes";
  EXPECT_FALSE(PeerID::fromBytes(Bytes("\x13\x20", 2) + Bytes(32, 'a')).ok()) << "sha2-512 code";
}

}  // namespace
}  // namespace lk::p2p
