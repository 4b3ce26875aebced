/*
 * Converts between peer IDs and their forms. fromPublicKey builds a multihash from a key's
 * protobuf, and fromBytes validates raw multihash bytes. decode accepts either bare base58 text or
 * a multibase CIDv1, and both paths end in fromBytes, so they get the same checks. toString and
 * toCID produce the two text forms, and extractPublicKey reads a key back out of an identity
 * multihash.
 */
#include "p2p/peer_id.h"

#include <openssl/sha.h>

#include "base/text.h"

namespace lk::p2p {
namespace {

// Multihash and multicodec codes. A key whose protobuf fits in kMaxInlineKey bytes is inlined
// rather than hashed.
constexpr std::uint64_t kIdentity = 0x00;
constexpr std::uint64_t kSha256 = 0x12;
constexpr std::uint64_t kLibp2pKey = 0x72;
constexpr std::size_t kMaxInlineKey = 42;

// The first character picks the alphabet and the rest is decoded with it. An unknown prefix is an
// error, not a guess.
Result<Bytes> decodeMultibase(std::string_view s) {
  if (s.empty()) return Error::New("empty multibase text");
  std::string_view body = s.substr(1);
  switch (s[0]) {
    case 'b':
    case 'B':
      return base32Decode(body);
    case 'z':
      return base58Decode(body);
    case 'f':
    case 'F':
      return hexDecode(body);
    case 'm':
      return base64RawStdDecode(body);
    case 'u':
      return base64RawURLDecode(body);
    default:
      return Error::New(format("unsupported multibase prefix '{}'", s[0]));
  }
}

}  // namespace

PeerID PeerID::fromPublicKey(const PublicKey& pub) {
  Bytes pb = pub.marshal();
  Bytes mh;
  // Example: a 36-byte protobuf becomes 0x00, 0x24 and then the 36 bytes, 38 bytes in all. A
  // 43-byte protobuf is hashed into 0x12, 0x20 and a 32-byte digest.
  if (pb.size() <= kMaxInlineKey) {
    appendUvarint(mh, kIdentity);
    appendUvarint(mh, pb.size());
    mh += pb;
  } else {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(pb.data()), pb.size(), d);
    appendUvarint(mh, kSha256);
    appendUvarint(mh, sizeof d);
    mh.append(reinterpret_cast<const char*>(d), sizeof d);
  }
  return PeerID(std::move(mh));
}

Result<PeerID> PeerID::fromBytes(ByteView mh) {
  auto code = readUvarint(mh);
  if (!code) return Error::New("invalid multihash: bad hash code");
  auto len = readUvarint(mh.substr(code->length));
  if (!len) return Error::New("invalid multihash: bad digest length");
  std::size_t head = code->length + len->length;
  // The declared length must equal exactly the bytes that remain, so truncated input and trailing
  // bytes are both rejected.
  if (len->value != mh.size() - head)
    return Error::New(format("invalid multihash: digest length {} but {} bytes follow", len->value, mh.size() - head));
  if (code->value == kIdentity) {
    if (len->value > kMaxInlineKey)
      return Error::New(format("invalid peer ID: identity multihash of {} bytes exceeds {}", len->value, kMaxInlineKey));
  } else if (code->value == kSha256) {
    if (len->value != 32) return Error::New("invalid multihash: sha2-256 digest must be 32 bytes");
  } else {
    return Error::New(format("invalid peer ID: unsupported multihash code 0x{:x}", code->value));
  }
  return PeerID(Bytes(mh));
}

Result<PeerID> PeerID::decode(std::string_view text) {
  if (text.empty()) return Error::New("empty peer ID");
  if (text.size() > kMaxPeerIDText) return Error::New(format("peer ID text longer than {} characters", kMaxPeerIDText));
  // Text starting with '1' or "Qm" is taken as a bare base58 multihash. Anything else must carry a
  // multibase prefix.
  if (text[0] == '1' || hasPrefix(text, "Qm")) {
    auto mh = base58Decode(text);
    if (!mh) return wrapf("invalid base58 peer ID", mh.error());
    return fromBytes(*mh);
  }
  auto cid = decodeMultibase(text);
  if (!cid) return wrapf("invalid peer ID text", cid.error());
  ByteView b = *cid;
  auto ver = readUvarint(b);
  // A CID here must be version 1 followed by the libp2p-key codec. What remains goes through the
  // same multihash checks as raw bytes.
  if (!ver || ver->value != 1) return Error::New("invalid peer ID: not a CIDv1");
  b.remove_prefix(ver->length);
  auto codec = readUvarint(b);
  if (!codec) return Error::New("invalid peer ID: bad CID codec");
  if (codec->value != kLibp2pKey)
    return Error::New(format("invalid peer ID: CID codec 0x{:x} is not libp2p-key", codec->value));
  b.remove_prefix(codec->length);
  return fromBytes(b);
}

std::string PeerID::toString() const { return base58Encode(mh_); }

std::string PeerID::toCID() const {
  Bytes cid;
  appendUvarint(cid, 1);
  appendUvarint(cid, kLibp2pKey);
  cid += mh_;
  return "b" + base32Encode(cid, true);
}

std::optional<PublicKey> PeerID::extractPublicKey() const {
  // The identity code encodes as the single byte 0x00, so looking at the first byte is enough. A
  // sha2-256 ID holds no key and yields nullopt.
  if (mh_.empty() || static_cast<unsigned char>(mh_[0]) != kIdentity) return std::nullopt;
  auto len = readUvarint(ByteView(mh_).substr(1));
  if (!len) return std::nullopt;
  auto pub = unmarshalPublicKey(ByteView(mh_).substr(1 + len->length));
  if (!pub) return std::nullopt;
  return *pub;
}

}  // namespace lk::p2p
