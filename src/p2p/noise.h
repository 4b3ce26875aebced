#pragma once
// Noise XX_25519_ChaChaPoly_SHA256 as libp2p uses it ("/noise"): handshake
// messages and transport messages carry a 2-byte big-endian length; the
// handshake payload is a NoiseHandshakePayload whose identity_sig signs
// "noise-libp2p-static-key:" || the sender's static X25519 key.
//
// NoiseHandshake and NoiseCipher are I/O-free; secureNoise drives them over a
// byte stream and returns a SecureConn that encrypts and decrypts frames.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/error.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"
#include "p2p/raw_stream.h"
#include "p2p/stream_io.h"

namespace lk::p2p {

inline constexpr std::string_view kNoiseProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kNoiseSignaturePrefix = "noise-libp2p-static-key:";
inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTagSize = 16;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagSize;

using Key32 = std::array<std::uint8_t, 32>;

struct X25519KeyPair {
  Key32 priv{}, pub{};
  static Result<X25519KeyPair> generate();
  static Result<X25519KeyPair> fromPrivate(const Key32& priv);
};

class NoiseCipher {
 public:
  NoiseCipher() = default;
  explicit NoiseCipher(const Key32& k) : k_(k), has_(true) {}
  bool hasKey() const { return has_; }
  Result<Bytes> encrypt(ByteView ad, ByteView plain);
  Result<Bytes> decrypt(ByteView ad, ByteView cipher);
  std::uint64_t nonce() const { return n_; }

 private:
  Key32 k_{};
  bool has_ = false;
  std::uint64_t n_ = 0;
};

class NoiseHandshake {
 public:
  // staticKey: this side's X25519 key; ephemeral: fixed only in tests.
  NoiseHandshake(bool initiator, X25519KeyPair staticKey, std::optional<X25519KeyPair> ephemeral = std::nullopt);
  // The next message of this side, carrying payload (empty for the first).
  Result<Bytes> writeMessage(ByteView payload);
  // Reads the peer's next message; returns its payload.
  Result<Bytes> readMessage(ByteView msg);
  bool complete() const { return step_ == 3; }
  const Key32& remoteStatic() const { return rs_; }
  const Bytes& handshakeHash() const { return h_; }
  // After completion: (send, receive) ciphers of this side.
  std::pair<NoiseCipher, NoiseCipher> split() const;

 private:
  void mixHash(ByteView data);
  Error mixKey(ByteView ikm);
  Result<Bytes> encryptAndHash(ByteView plain);
  Result<Bytes> decryptAndHash(ByteView cipher);
  Result<Bytes> dh(const Key32& priv, const Key32& pub);

  bool initiator_;
  X25519KeyPair s_, e_;
  bool haveE_ = false;
  Key32 re_{}, rs_{};
  Bytes h_, ck_;
  NoiseCipher c_;
  int step_ = 0;  // messages done (0..3)
};

// The signed payload of this side, and the check of the peer's.
Result<Bytes> makeNoisePayload(const PrivateKey& hostKey, const Key32& staticPub);
Result<PublicKey> verifyNoisePayload(ByteView payload, const Key32& remoteStatic);

// An encrypted byte stream over a raw stream (each write becomes frames of
// at most 65519 plaintext bytes). One reader and any number of writers.
class SecureConn : public RawStream {
 public:
  SecureConn(RawStreamPtr under, NoiseCipher send, NoiseCipher recv, Bytes pending);
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override;
  Error Write(const std::uint8_t* data, std::size_t len) override;
  Error CloseWrite() override { return under_->CloseWrite(); }
  void CloseRead() override { under_->CloseRead(); }
  void Reset() override { under_->Reset(); }
  void SetReadDeadline(MonoTime t) override { under_->SetReadDeadline(t); }
  void SetWriteDeadline(MonoTime t) override { under_->SetWriteDeadline(t); }

 private:
  RawStreamPtr under_;
  std::mutex wmu_;
  NoiseCipher send_;
  std::mutex rmu_;
  NoiseCipher recv_;
  BufferedReader reader_;
  Bytes plain_;
  std::size_t plainPos_ = 0;
};

struct SecureResult {
  RawStreamPtr conn;
  PublicKey remoteKey;
  PeerID remote;
};

// Runs the handshake on `under` (with `pending` bytes already read from it).
// Either side checks that the peer is `expected` when that is not empty.
Result<SecureResult> secureNoise(RawStreamPtr under, Bytes pending, const PrivateKey& hostKey, bool initiator,
                                 const PeerID& expected);

// Frame helpers (2-byte big-endian length).
Bytes noiseFrame(ByteView msg);

}  // namespace lk::p2p
