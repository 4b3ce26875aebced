#pragma once
// Packet protection (RFC 9001 section 5): key derivation with HKDF, AEAD
// sealing and opening in place, header protection, key updates and the Retry
// integrity tag. Cipher state is set up once per key and reused per packet.
// AES-GCM payloads go through the multi-buffer crypto library where the
// build has it (see gcm_ipsecmb.h), else through OpenSSL like everything
// else: ChaCha20-Poly1305, key derivation, header protection and the Retry
// tag.
// A PacketKey or HeaderKey is used by one thread at a time (the connection's
// lock); neither allocates per packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quic/packet.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace lk::quic {

struct MbGcmKey;

enum class CipherSuite : std::uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
constexpr std::size_t kAeadTagLen = 16;

std::vector<std::uint8_t> HkdfExtract(CipherSuite s, const std::uint8_t* salt, std::size_t saltLen,
                                      const std::uint8_t* ikm, std::size_t ikmLen);
std::vector<std::uint8_t> HkdfExpandLabel(CipherSuite s, const std::uint8_t* secret, std::size_t secretLen,
                                          const char* label, std::size_t outLen);
std::size_t HashLen(CipherSuite s);

// The client and server Initial secrets for a client's first DCID.
void InitialSecrets(const ConnectionId& dcid, std::vector<std::uint8_t>& client, std::vector<std::uint8_t>& server);

// The secret of the next key phase ("quic ku").
std::vector<std::uint8_t> NextKeyPhaseSecret(CipherSuite s, const std::vector<std::uint8_t>& secret);

// Plaintext of a sealed payload that lies outside the packet: bytes
// [at, at + len) of the packet are encrypted from src (which the packet does
// not hold) rather than in place. Saves copying stream data into the packet.
struct SealSource {
  std::size_t at;
  const std::uint8_t* src;
  std::size_t len;
};

// Which code seals AES-GCM packets in this process: "ipsecmb" or "openssl".
const char* AesGcmBackend();

// Packet payload protection for one direction and one key phase.
class PacketKey {
 public:
  PacketKey() = default;
  ~PacketKey();
  PacketKey(const PacketKey&) = delete;
  PacketKey& operator=(const PacketKey&) = delete;

  bool Init(CipherSuite s, const std::vector<std::uint8_t>& secret, bool encrypt);
  bool Ready() const { return gcm_ != nullptr || ctx_ != nullptr; }
  CipherSuite Suite() const { return suite_; }
  const std::vector<std::uint8_t>& Secret() const { return secret_; }
  // Encrypts packet[hdrLen, hdrLen+payloadLen) in place and appends the tag;
  // packet[0, hdrLen) is the associated data. The ranges of sources (in
  // ascending order, inside the payload, not overlapping) are encrypted from
  // their own bytes into the packet instead.
  bool Seal(std::int64_t pn, std::uint8_t* packet, std::size_t hdrLen, std::size_t payloadLen,
            const SealSource* sources = nullptr, std::size_t sourceCount = 0);
  // Decrypts packet[hdrLen, hdrLen+ctLen) (tag included) in place.
  bool Open(std::int64_t pn, std::uint8_t* packet, std::size_t hdrLen, std::size_t ctLen);
  void Reset();

  const std::uint8_t* Key() const { return key_; }
  const std::uint8_t* Iv() const { return iv_; }

 private:
  void Nonce(std::int64_t pn, std::uint8_t out[12]) const;
  bool SealEvp(std::int64_t pn, std::uint8_t* packet, std::size_t hdrLen, std::size_t payloadLen,
               const SealSource* sources, std::size_t sourceCount);
  CipherSuite suite_ = CipherSuite::Aes128Gcm;
  std::vector<std::uint8_t> secret_;
  std::uint8_t key_[32] = {};
  std::uint8_t iv_[12] = {};
  bool encrypt_ = true;
  MbGcmKey* gcm_ = nullptr;        // AES-GCM by the multi-buffer library
  EVP_CIPHER_CTX* ctx_ = nullptr;  // every other key
};

// Header protection key ("quic hp"), which does not change on key update.
class HeaderKey {
 public:
  HeaderKey() = default;
  ~HeaderKey();
  HeaderKey(const HeaderKey&) = delete;
  HeaderKey& operator=(const HeaderKey&) = delete;
  bool Init(CipherSuite s, const std::vector<std::uint8_t>& secret);
  bool Ready() const { return ctx_ != nullptr; }
  bool Mask(const std::uint8_t sample[16], std::uint8_t mask[5]);
  // Applies protection to a sealed packet whose packet number starts at pnOffset.
  bool Protect(std::uint8_t* packet, std::size_t pnOffset, std::size_t pnLen);
  // The same for several sealed packets, with their masks computed together
  // (one cipher call for a run of AES samples instead of one per packet).
  struct Job {
    std::uint8_t* packet;
    std::size_t pnOffset, pnLen;
  };
  bool ProtectAll(const Job* jobs, std::size_t count);
  // Removes protection; returns the packet number length (0: too short) and
  // the truncated number.
  std::size_t Unprotect(std::uint8_t* packet, std::size_t packetSize, std::size_t pnOffset, std::uint64_t& truncated);
  void Reset();

 private:
  CipherSuite suite_ = CipherSuite::Aes128Gcm;
  std::uint8_t key_[32] = {};
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Retry integrity (RFC 9001 section 5.8): checks the tag of a Retry packet
// received in answer to a first Initial sent to originalDcid.
bool VerifyRetryIntegrity(const ConnectionId& originalDcid, const std::uint8_t* retry, std::size_t len);
// Builds the tag (used by tests to make Retry packets).
bool RetryIntegrityTag(const ConnectionId& originalDcid, const std::uint8_t* retryNoTag, std::size_t len,
                       std::uint8_t tag[16]);

}  // namespace lk::quic
