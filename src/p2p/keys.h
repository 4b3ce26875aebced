#pragma once
// libp2p keys: the key protobuf {Type = 1, Data = 2} with its per-type Data
// encodings, Ed25519 generation, and signing and verification for every type.
//   Ed25519:   public 32 raw bytes; private seed || public (64 bytes, or the
//              older 96-byte form with the public key repeated)
//   RSA:       public PKIX DER; private PKCS#1 DER
//   secp256k1: public 33-byte compressed point; private 32-byte scalar
//   ECDSA:     public PKIX DER; private SEC1 DER
// Marshalling is deterministic (fields in tag order, minimal varints), since
// peer IDs hash the public-key bytes.
#include <cstdint>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace lk::p2p {

enum class KeyType : std::uint8_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

std::string keyTypeName(KeyType t);

// Largest protobuf we accept for one key (an 8192-bit RSA private key is ~4.7 KiB).
constexpr std::size_t kMaxKeyBytes = 16 * 1024;

class PrivateKey;

class PublicKey {
 public:
  PublicKey() = default;
  KeyType type() const { return type_; }
  // The Data field: the type's own encoding of the key.
  const Bytes& raw() const { return raw_; }
  // The PublicKey protobuf.
  Bytes marshal() const;
  bool valid() const { return pkey_ != nullptr; }
  Result<bool> verify(ByteView data, ByteView sig) const;
  EVP_PKEY* evp() const { return pkey_.get(); }
  bool operator==(const PublicKey& o) const { return type_ == o.type_ && raw_ == o.raw_; }

 private:
  friend class PrivateKey;
  friend Result<PublicKey> unmarshalPublicKey(ByteView);
  friend Result<PublicKey> publicKeyFromRaw(KeyType, ByteView);
  friend Result<PrivateKey> privateKeyFromRaw(KeyType, ByteView);
  friend Result<PrivateKey> generateEd25519();
  KeyType type_ = KeyType::Ed25519;
  Bytes raw_;
  std::shared_ptr<EVP_PKEY> pkey_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  KeyType type() const { return type_; }
  const Bytes& raw() const { return raw_; }
  // The PrivateKey protobuf.
  Bytes marshal() const;
  bool valid() const { return pkey_ != nullptr; }
  const PublicKey& publicKey() const { return pub_; }
  Result<Bytes> sign(ByteView data) const;
  EVP_PKEY* evp() const { return pkey_.get(); }

 private:
  friend Result<PrivateKey> unmarshalPrivateKey(ByteView);
  friend Result<PrivateKey> privateKeyFromRaw(KeyType, ByteView);
  friend Result<PrivateKey> generateEd25519();
  KeyType type_ = KeyType::Ed25519;
  Bytes raw_;
  std::shared_ptr<EVP_PKEY> pkey_;
  PublicKey pub_;
};

// A new Ed25519 key from the system's secure random source.
Result<PrivateKey> generateEd25519();

// Protobuf forms. Errors name what is wrong ("unknown key type 7", ...).
Result<PublicKey> unmarshalPublicKey(ByteView pb);
Result<PrivateKey> unmarshalPrivateKey(ByteView pb);

// Data-field forms for a known type.
Result<PublicKey> publicKeyFromRaw(KeyType type, ByteView data);
Result<PrivateKey> privateKeyFromRaw(KeyType type, ByteView data);

}  // namespace lk::p2p
