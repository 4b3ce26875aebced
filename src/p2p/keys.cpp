/*
 * Converts libp2p keys between the key protobuf, each type's Data encoding and OpenSSL key
 * objects, and signs and verifies with them. readKeyMessage checks the protobuf's framing and
 * gives the type and a view of Data, which publicKeyFromRaw or privateKeyFromRaw turn into a key
 * that holds both the Data bytes and a shared EVP_PKEY. Each private key builds its public half
 * from the same EVP_PKEY, so the two share one OpenSSL object. marshal writes the stored Data
 * back, and sign and verify use the EVP_PKEY, with SHA-256 for every type except Ed25519.
 */
#include "p2p/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/text.h"

namespace lk::p2p {
namespace {

// Upper bound on RSA modulus size, checked both when parsing public keys and when parsing private
// keys.
constexpr int kMaxRSABits = 8192;

// Wraps a key so its copies share one EVP_PKEY, freed when the last copy goes; every parser takes
// ownership through this right after creating the key, so early error returns still free it.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

struct BnFree {
  // BN_clear_free zeroes the number before freeing it, which matters because it holds a secp256k1
  // private scalar.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

const unsigned char* u8(ByteView v) { return reinterpret_cast<const unsigned char*>(v.data()); }

// Encodes the public half of any key as PKIX (SubjectPublicKeyInfo) DER; with a null output
// pointer, i2d_PUBKEY allocates the buffer itself, so it is copied out and then given back with
// OPENSSL_free.
Result<Bytes> pkixOf(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  if (n <= 0) return Error::New("encode public key");
  Bytes out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The raw Ed25519 public key must come back as exactly 32 bytes; any other length is treated as a
// failure.
Result<Bytes> ed25519Public(EVP_PKEY* k) {
  Bytes pub(32, '\0');
  std::size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != 32)
    return Error::New("ed25519: cannot read public key");
  return pub;
}

// Parses a secp256k1 point (compressed or not) and returns its compressed form.
Result<Bytes> secp256k1Compressed(const EC_GROUP* g, ByteView point) {
  // oct2point rejects encodings that are not points on the curve, and the point at infinity is
  // rejected separately.
  std::unique_ptr<EC_POINT, PointFree> p(EC_POINT_new(g));
  if (!p || EC_POINT_oct2point(g, p.get(), u8(point), point.size(), nullptr) != 1 ||
      EC_POINT_is_at_infinity(g, p.get()))
    return Error::New("secp256k1: invalid public key");
  // The compressed form is one prefix byte plus the 32-byte x coordinate, so a 65-byte
  // uncompressed input comes back as 33 bytes.
  Bytes out(33, '\0');
  if (EC_POINT_point2oct(g, p.get(), POINT_CONVERSION_COMPRESSED, reinterpret_cast<unsigned char*>(out.data()),
                         out.size(), nullptr) != 33)
    return Error::New("secp256k1: invalid public key");
  return out;
}

// Builds an OpenSSL EC key on the named curve from a public point and, when priv is given, the
// private scalar as well.
Result<std::shared_ptr<EVP_PKEY>> secp256k1FromData(ByteView pub, const BIGNUM* priv) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1 ||
      (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1))
    return Error::New("secp256k1: cannot build key");
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* k = nullptr;
  // The selection follows priv: a full key pair when a scalar was pushed, a public-only key
  // otherwise.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return Error::New("secp256k1: invalid key");
  return own(k);
}

// May be null when the OpenSSL build lacks the curve; every caller checks before use.
std::unique_ptr<EC_GROUP, GroupFree> secp256k1Group() {
  return std::unique_ptr<EC_GROUP, GroupFree>(EC_GROUP_new_by_curve_name(NID_secp256k1));
}

bool isEC(EVP_PKEY* k) { return EVP_PKEY_get_base_id(k) == EVP_PKEY_EC; }

// Ed25519 signs the message itself; the other types sign its SHA-256.
const EVP_MD* digestFor(KeyType t) { return t == KeyType::Ed25519 ? nullptr : EVP_sha256(); }

// Writes the two protobuf fields in tag order with minimal varints, so one key always marshals to
// the same bytes.
Bytes marshalKey(KeyType t, const Bytes& data) {
  Bytes out;
  // Tag for field 1 with wire type 0 (1 << 3 | 0), the varint key type.
  out.push_back('\x08');
  appendUvarint(out, static_cast<std::uint64_t>(t));
  // Tag for field 2 with wire type 2 (2 << 3 | 2 = 0x12), the length-prefixed key data.
  out.push_back('\x12');
  appendUvarint(out, data.size());
  out += data;
  return out;
}

// data points into the caller's buffer, so it is only valid while that buffer lives; both key
// builders copy it before returning.
struct KeyMessage {
  KeyType type;
  ByteView data;
};

// Reads the key protobuf; unknown fields are skipped, both known ones required.
Result<KeyMessage> readKeyMessage(ByteView pb) {
  // The size cap comes before any parsing, so an oversized message is never walked.
  if (pb.size() > kMaxKeyBytes) return Error::New(format("key message too large ({} bytes)", pb.size()));
  std::optional<std::uint64_t> type;
  std::optional<ByteView> data;
  std::size_t i = 0;
  // i is the offset of the next field; every step below checks bounds against the bytes left, so
  // it never passes pb.size().
  while (i < pb.size()) {
    auto tag = readUvarint(pb.substr(i));
    if (!tag) return Error::New("malformed key message: bad field tag");
    i += tag->length;
    // Example: tag byte 0x12 gives field 2, wire type 2; 0x08 gives field 1, wire type 0.
    std::uint64_t field = tag->value >> 3, wire = tag->value & 7;
    if (field == 0) return Error::New("malformed key message: field number 0");
    switch (wire) {
      case 0: {
        auto v = readUvarint(pb.substr(i));
        if (!v) return Error::New("malformed key message: bad varint");
        i += v->length;
        if (field == 1) type = v->value;
        break;
      }
      case 2: {
        auto n = readUvarint(pb.substr(i));
        if (!n) return Error::New("malformed key message: bad length");
        i += n->length;
        // Compared as a subtraction from the remaining length, so a huge declared length cannot
        // overflow the addition.
        if (n->value > pb.size() - i) return Error::New("malformed key message: truncated field");
        if (field == 2) data = pb.substr(i, n->value);
        i += n->value;
        break;
      }
      case 1:
      case 5: {
        // Fixed-width wire types (64-bit and 32-bit) are skipped by size; a repeated known field
        // overwrites the earlier value, so the last one wins.
        std::size_t w = wire == 1 ? 8 : 4;
        if (w > pb.size() - i) return Error::New("malformed key message: truncated field");
        i += w;
        break;
      }
      default:
        return Error::New(format("malformed key message: wire type {}", wire));
    }
    // Checked after the value is consumed, so a known field number carried with the wrong wire
    // type fails the whole message instead of being skipped.
    if ((field == 1 && wire != 0) || (field == 2 && wire != 2))
      return Error::New("malformed key message: wrong wire type");
  }
  if (!type) return Error::New("key message has no key type");
  if (!data) return Error::New("key message has no key data");
  // Type values map one-to-one onto KeyType's four members, 0 to 3.
  if (*type > 3) return Error::New(format("unknown key type {}", *type));
  return KeyMessage{static_cast<KeyType>(*type), *data};
}

}  // namespace

// Falls through to "unknown" for a value outside the enum.
std::string keyTypeName(KeyType t) {
  switch (t) {
    case KeyType::RSA: return "RSA";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::ECDSA: return "ECDSA";
  }
  return "unknown";
}

// Both write raw_, so a private Ed25519 key marshals in its 64-byte form even if it was read from
// the 96-byte one.
Bytes PublicKey::marshal() const { return marshalKey(type_, raw_); }
Bytes PrivateKey::marshal() const { return marshalKey(type_, raw_); }

Result<bool> PublicKey::verify(ByteView data, ByteView sig) const {
  if (!pkey_) return Error::New("verify with an empty public key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digestFor(type_), nullptr, pkey_.get()) != 1)
    return Error::New("verify: cannot set up " + keyTypeName(type_) + " key");
  // EVP_DigestVerify returns 1 only for a good signature; a bad signature and an internal failure
  // both come back as false, not as an error.
  int rc = EVP_DigestVerify(ctx.get(), u8(sig), sig.size(), u8(data), data.size());
  return rc == 1;
}

Result<Bytes> PrivateKey::sign(ByteView data) const {
  if (!pkey_) return Error::New("sign with an empty private key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Signing takes two calls: the first, with no output buffer, reports the maximum signature size
  // in n.
  std::size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digestFor(type_), nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, u8(data), data.size()) != 1)
    return Error::New("sign: cannot set up " + keyTypeName(type_) + " key");
  Bytes sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, u8(data), data.size()) != 1)
    return Error::New("sign: " + keyTypeName(type_) + " signature failed");
  // The second call sets n to the real length, which for ECDSA-style DER signatures can be shorter
  // than the maximum.
  sig.resize(n);
  return sig;
}

Result<PrivateKey> generateEd25519() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) return Error::New("ed25519: key generation failed");
  auto pkey = own(k);
  Bytes seed(32, '\0');
  std::size_t n = seed.size();
  if (EVP_PKEY_get_raw_private_key(k, reinterpret_cast<unsigned char*>(seed.data()), &n) != 1 || n != 32)
    return Error::New("ed25519: cannot read private key");
  auto pub = ed25519Public(k);
  if (!pub) return pub.error();
  PrivateKey key;
  key.type_ = KeyType::Ed25519;
  // raw_ is the 64-byte seed || public form, matching what privateKeyFromRaw accepts.
  key.raw_ = seed + *pub;
  // Wipes the local copy of the seed; the seed is still kept in raw_ and inside the EVP_PKEY.
  OPENSSL_cleanse(seed.data(), seed.size());
  key.pkey_ = pkey;
  key.pub_.type_ = KeyType::Ed25519;
  key.pub_.raw_ = *pub;
  key.pub_.pkey_ = pkey;
  return key;
}

Result<PublicKey> publicKeyFromRaw(KeyType type, ByteView data) {
  PublicKey pk;
  pk.type_ = type;
  switch (type) {
    case KeyType::Ed25519: {
      if (data.size() != 32) return Error::New(format("ed25519: public key must be 32 bytes, got {}", data.size()));
      EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(data), data.size());
      if (!k) return Error::New("ed25519: invalid public key");
      // The key is owned before the further checks so any early return frees it.
      pk.pkey_ = own(k);
      pk.raw_ = Bytes(data);
      return pk;
    }
    case KeyType::RSA:
    case KeyType::ECDSA: {
      const unsigned char* p = u8(data);
      EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size()));
      if (!k) return Error::New(keyTypeName(type) + ": invalid PKIX public key");
      pk.pkey_ = own(k);
      // d2i_PUBKEY advances p over what it parsed, so p short of the end means extra bytes
      // followed the DER.
      if (p != u8(data) + data.size()) return Error::New(keyTypeName(type) + ": trailing bytes after public key");
      if (type == KeyType::RSA) {
        if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return Error::New("RSA: public key is not an RSA key");
        if (EVP_PKEY_get_bits(k) > kMaxRSABits)
          return Error::New(format("RSA: key of {} bits exceeds {}", EVP_PKEY_get_bits(k), kMaxRSABits));
      } else if (!isEC(k)) {
        return Error::New("ECDSA: public key is not an EC key");
      }
      pk.raw_ = Bytes(data);
      return pk;
    }
    case KeyType::Secp256k1: {
      // 33 bytes is the compressed point and 65 the uncompressed one; both are accepted.
      if (data.size() != 33 && data.size() != 65) return Error::New("secp256k1: invalid public key length");
      auto g = secp256k1Group();
      if (!g) return Error::New("secp256k1: curve unavailable");
      auto comp = secp256k1Compressed(g.get(), data);
      if (!comp) return comp.error();
      auto k = secp256k1FromData(*comp, nullptr);
      if (!k) return k.error();
      pk.pkey_ = *k;
      // Only the compressed form is stored, so the same point given in either form marshals to
      // equal bytes and compares equal.
      pk.raw_ = *comp;
      return pk;
    }
  }
  return Error::New("unknown key type");
}

Result<PrivateKey> privateKeyFromRaw(KeyType type, ByteView data) {
  PrivateKey key;
  key.type_ = type;
  key.pub_.type_ = type;
  switch (type) {
    case KeyType::Ed25519: {
      if (data.size() != 64 && data.size() != 96)
        return Error::New(format("ed25519: private key must be 64 or 96 bytes, got {}", data.size()));
      // The older 96-byte form repeats the public key; both copies must agree.
      if (data.size() == 96 && data.substr(32, 32) != data.substr(64, 32))
        return Error::New("ed25519: mismatched public keys in private key");
      // The first 32 bytes are the seed; the public key is rebuilt from it and compared with the
      // stored copy.
      EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(data), 32);
      if (!k) return Error::New("ed25519: invalid private key");
      key.pkey_ = own(k);
      auto pub = ed25519Public(k);
      if (!pub) return pub.error();
      if (*pub != data.substr(32, 32)) return Error::New("ed25519: public key does not match the seed");
      // The 96-byte form is cut down to seed and public key, the first 64 bytes.
      key.raw_ = Bytes(data.substr(0, 64));
      key.pub_.raw_ = *pub;
      key.pub_.pkey_ = key.pkey_;
      return key;
    }
    case KeyType::RSA:
    case KeyType::ECDSA: {
      const unsigned char* p = u8(data);
      int id = type == KeyType::RSA ? EVP_PKEY_RSA : EVP_PKEY_EC;
      // RSA expects a key of the named type (PKCS#1 DER for RSA); an ECDSA key that fails this is
      // retried with format detection.
      EVP_PKEY* k = d2i_PrivateKey(id, nullptr, &p, static_cast<long>(data.size()));
      if (!k && type == KeyType::ECDSA) {
        p = u8(data);
        k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size()));
      }
      if (!k) return Error::New(keyTypeName(type) + ": invalid private key");
      key.pkey_ = own(k);
      // Confirms the decoded key is of the type the message claimed, since the retry for ECDSA can
      // return any algorithm.
      if (EVP_PKEY_get_base_id(k) != id) return Error::New(keyTypeName(type) + ": wrong key algorithm");
      if (type == KeyType::RSA && EVP_PKEY_get_bits(k) > kMaxRSABits)
        return Error::New(format("RSA: key of {} bits exceeds {}", EVP_PKEY_get_bits(k), kMaxRSABits));
      // The public half is derived as PKIX DER, the same encoding publicKeyFromRaw expects for
      // these types.
      auto pub = pkixOf(k);
      if (!pub) return pub.error();
      key.raw_ = Bytes(data);
      key.pub_.raw_ = *pub;
      key.pub_.pkey_ = key.pkey_;
      return key;
    }
    case KeyType::Secp256k1: {
      if (data.size() != 32) return Error::New(format("secp256k1: private key must be 32 bytes, got {}", data.size()));
      auto g = secp256k1Group();
      std::unique_ptr<BIGNUM, BnFree> d(BN_bin2bn(u8(data), 32, nullptr));
      if (!g || !d) return Error::New("secp256k1: curve unavailable");
      const BIGNUM* order = EC_GROUP_get0_order(g.get());
      // The scalar must lie in 1 to the group order minus one; zero or anything at or above the
      // order is rejected.
      if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) return Error::New("secp256k1: invalid private key");
      std::unique_ptr<EC_POINT, PointFree> q(EC_POINT_new(g.get()));
      Bytes pub(33, '\0');
      // With only the scalar given, EC_POINT_mul computes d times the generator, which is the
      // public point.
      if (!q || EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
          EC_POINT_point2oct(g.get(), q.get(), POINT_CONVERSION_COMPRESSED,
                             reinterpret_cast<unsigned char*>(pub.data()), pub.size(), nullptr) != 33)
        return Error::New("secp256k1: cannot derive public key");
      // The key pair is built from both halves, and the public key shares that one EVP_PKEY.
      auto k = secp256k1FromData(pub, d.get());
      if (!k) return k.error();
      key.pkey_ = *k;
      key.raw_ = Bytes(data);
      key.pub_.raw_ = pub;
      key.pub_.pkey_ = *k;
      return key;
    }
  }
  return Error::New("unknown key type");
}

// Parses the framing first, then the Data for its type; either step's error is returned unchanged.
Result<PublicKey> unmarshalPublicKey(ByteView pb) {
  auto m = readKeyMessage(pb);
  if (!m) return m.error();
  return publicKeyFromRaw(m->type, m->data);
}

Result<PrivateKey> unmarshalPrivateKey(ByteView pb) {
  auto m = readKeyMessage(pb);
  if (!m) return m.error();
  return privateKeyFromRaw(m->type, m->data);
}

}  // namespace lk::p2p
