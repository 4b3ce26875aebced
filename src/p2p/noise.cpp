/*
 * Runs the Noise XX handshake over X25519, ChaCha20-Poly1305 and SHA-256 using OpenSSL, then
 * carries the session as length-prefixed encrypted frames. NoiseHandshake keeps the hash h_, the
 * chaining key ck_ and the current cipher c_. Every key exchange feeds mixKey and every sent or
 * received piece feeds mixHash, so both sides must process the same bytes in the same order.
 * secureNoise drives the three messages over a raw stream and signs a fresh per-connection static
 * key with the host identity key inside the payloads. It checks the peer's signature and expected
 * ID, then wraps the stream in a SecureConn built from split's two ciphers.
 */
#include "p2p/noise.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "p2p/pb/noise.pb.h"

namespace lk::p2p {
namespace {

// Deleters let unique_ptr free OpenSSL objects on every return path.
struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PctxDel {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CctxDel {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

Bytes sha256(ByteView a) {
  Bytes out(32, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Bytes hmac(ByteView key, ByteView data) {
  Bytes out(32, '\0');
  unsigned len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

// HKDF as the Noise protocol framework defines it, with two outputs.
std::pair<Bytes, Bytes> hkdf2(ByteView ck, ByteView ikm) {
  // temp = HMAC(ck, ikm); o1 = HMAC(temp, 0x01); o2 = HMAC(temp, o1 followed by 0x02), each 32
  // bytes. In the handshake o1 becomes the new chaining key and o2 the cipher key.
  Bytes temp = hmac(ck, ikm);
  Bytes o1 = hmac(temp, Bytes(1, '\x01'));
  Bytes o2 = hmac(temp, o1 + Bytes(1, '\x02'));
  return {o1, o2};
}

Key32 toKey(ByteView b) {
  Key32 k{};
  // Copies exactly 32 bytes; callers pass an HKDF output, a DH result or a decrypted static key,
  // each 32 bytes long.
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

ByteView view(const Key32& k) { return ByteView(reinterpret_cast<const char*>(k.data()), k.size()); }

}  // namespace

Result<X25519KeyPair> X25519KeyPair::generate() {
  Key32 priv;
  // The private key is 32 random bytes; OpenSSL derives the public half in fromPrivate.
  if (RAND_bytes(priv.data(), 32) != 1) return Error::New("no random bytes");
  return fromPrivate(priv);
}

Result<X25519KeyPair> X25519KeyPair::fromPrivate(const Key32& priv) {
  std::unique_ptr<EVP_PKEY, PkeyDel> k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
  if (!k) return Error::New("invalid X25519 key");
  X25519KeyPair kp;
  kp.priv = priv;
  std::size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(k.get(), kp.pub.data(), &n) != 1 || n != 32)
    return Error::New("invalid X25519 key");
  return kp;
}

Result<Bytes> NoiseCipher::encrypt(ByteView ad, ByteView plain) {
  // With no key the text passes through unchanged.
  if (!has_) return Bytes(plain);
  // The counter value 2^64-1 is never used, so a cipher handles at most 2^64-1 messages.
  if (n_ == ~0ull) return Error::New("noise nonce exhausted");
  unsigned char iv[12] = {};
  // The 12-byte nonce is four zero bytes, then the counter little-endian: n_ = 1 gives 00 00 00 00
  // 01 00 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(n_ >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, CctxDel> c(EVP_CIPHER_CTX_new());
  // Output is the ciphertext, as long as the plain text, followed by the tag.
  Bytes out(plain.size() + kNoiseTagSize, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, k_.data(), iv) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                        static_cast<int>(ad.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, kNoiseTagSize, o + plain.size()) != 1)
    return Error::New("noise encryption failed");
  // Advanced only after success; sender and receiver counters stay equal as long as each frame is
  // decrypted in order.
  ++n_;
  return out;
}

Result<Bytes> NoiseCipher::decrypt(ByteView ad, ByteView cipher) {
  if (!has_) return Bytes(cipher);
  // The last kNoiseTagSize bytes are the tag; anything shorter cannot hold one.
  if (cipher.size() < kNoiseTagSize) return Error::New("noise message too short");
  if (n_ == ~0ull) return Error::New("noise nonce exhausted");
  unsigned char iv[12] = {};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(n_ >> (8 * i));
  std::size_t plen = cipher.size() - kNoiseTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CctxDel> c(EVP_CIPHER_CTX_new());
  Bytes out(plen, '\0');
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  Bytes tag(cipher.substr(plen));
  if (EVP_DecryptInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, k_.data(), iv) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                        static_cast<int>(ad.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), o, &len, reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(plen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, kNoiseTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), o + len, &len) != 1)
    return Error::New("noise decryption failed");
  ++n_;
  return out;
}

NoiseHandshake::NoiseHandshake(bool initiator, X25519KeyPair staticKey, std::optional<X25519KeyPair> ephemeral)
    : initiator_(initiator), s_(staticKey) {
  if (ephemeral) {
    e_ = *ephemeral;
    haveE_ = true;
  }
  // The protocol name is exactly 32 bytes, so it is h itself.
  h_ = Bytes(kNoiseProtocolName);
  ck_ = h_;
  mixHash("");  // empty prologue
}

// h = SHA-256(h followed by data).
void NoiseHandshake::mixHash(ByteView data) { h_ = sha256(h_ + Bytes(data)); }

Error NoiseHandshake::mixKey(ByteView ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  // The cipher is replaced by one keyed with the second HKDF output.
  c_ = NoiseCipher(toKey(k));
  return {};
}

Result<Bytes> NoiseHandshake::encryptAndHash(ByteView plain) {
  // h_ is the associated data, so the ciphertext is bound to the whole transcript so far.
  auto c = c_.encrypt(h_, plain);
  if (!c.ok()) return c;
  mixHash(*c);
  return c;
}

Result<Bytes> NoiseHandshake::decryptAndHash(ByteView cipher) {
  auto p = c_.decrypt(h_, cipher);
  if (!p.ok()) return p;
  // The ciphertext, not the plain text, is hashed on both sides, so h stays equal.
  mixHash(cipher);
  return p;
}

Result<Bytes> NoiseHandshake::dh(const Key32& priv, const Key32& pub) {
  std::unique_ptr<EVP_PKEY, PkeyDel> a(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
  std::unique_ptr<EVP_PKEY, PkeyDel> b(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32));
  if (!a || !b) return Error::New("invalid X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, PctxDel> c(EVP_PKEY_CTX_new(a.get(), nullptr));
  Bytes out(32, '\0');
  std::size_t n = 32;
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_derive_set_peer(c.get(), b.get()) != 1 ||
      EVP_PKEY_derive(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != 32)
    return Error::New("X25519 failed");  // also a low-order peer key
  return out;
}

Result<Bytes> NoiseHandshake::writeMessage(ByteView payload) {
  Bytes out;
  auto fail = [](const Error& e) { return wrapf("noise handshake", e); };
  // Initiator, message 1: ephemeral public key, then the payload, with no key mixed in yet.
  if (initiator_ && step_ == 0) {
    if (!haveE_) {
      auto e = X25519KeyPair::generate();
      if (!e.ok()) return e.error();
      e_ = *e;
      haveE_ = true;
    }
    out += view(e_.pub);
    mixHash(view(e_.pub));
    auto p = encryptAndHash(payload);
    if (!p.ok()) return fail(p.error());
    out += *p;
  } else if (!initiator_ && step_ == 1) {
    if (!haveE_) {
      auto e = X25519KeyPair::generate();
      if (!e.ok()) return e.error();
      e_ = *e;
      haveE_ = true;
    }
    out += view(e_.pub);
    mixHash(view(e_.pub));
    auto ee = dh(e_.priv, re_);
    if (!ee.ok()) return fail(ee.error());
    mixKey(*ee);
    auto s = encryptAndHash(view(s_.pub));
    if (!s.ok()) return fail(s.error());
    out += *s;
    auto es = dh(s_.priv, re_);
    if (!es.ok()) return fail(es.error());
    mixKey(*es);
    auto p = encryptAndHash(payload);
    if (!p.ok()) return fail(p.error());
    out += *p;
  } else if (initiator_ && step_ == 2) {
    auto s = encryptAndHash(view(s_.pub));
    if (!s.ok()) return fail(s.error());
    out += *s;
    auto se = dh(s_.priv, re_);
    if (!se.ok()) return fail(se.error());
    mixKey(*se);
    auto p = encryptAndHash(payload);
    if (!p.ok()) return fail(p.error());
    out += *p;
  } else {
    return Error::New("noise handshake: not this side's turn to write");
  }
  // step_ advances only after a message is built and within kNoiseMaxMessage.
  if (out.size() > kNoiseMaxMessage) return Error::New("noise handshake: message too large");
  ++step_;
  return out;
}

Result<Bytes> NoiseHandshake::readMessage(ByteView msg) {
  auto fail = [](const Error& e) { return wrapf("noise handshake", e); };
  Bytes payload;
  // Steps alternate: 0 and 2 are the initiator's writes and the responder's reads, 1 the reverse;
  // a call out of turn fails without changing state.
  if (!initiator_ && step_ == 0) {
    if (msg.size() < 32) return Error::New("noise handshake: first message too short");
    re_ = toKey(msg.substr(0, 32));
    mixHash(msg.substr(0, 32));
    auto p = decryptAndHash(msg.substr(32));
    if (!p.ok()) return fail(p.error());
    payload = *p;
  } else if (initiator_ && step_ == 1) {
    // 32 bytes of ephemeral key plus 48 of encrypted static key (32 and the tag).
    if (msg.size() < 32 + 48) return Error::New("noise handshake: second message too short");
    re_ = toKey(msg.substr(0, 32));
    mixHash(msg.substr(0, 32));
    auto ee = dh(e_.priv, re_);
    if (!ee.ok()) return fail(ee.error());
    mixKey(*ee);
    auto s = decryptAndHash(msg.substr(32, 48));
    if (!s.ok()) return fail(s.error());
    rs_ = toKey(*s);
    // The initiator's es pairs its ephemeral key with the responder's static key, matching the
    // responder's dh(s, re).
    auto es = dh(e_.priv, rs_);
    if (!es.ok()) return fail(es.error());
    mixKey(*es);
    auto p = decryptAndHash(msg.substr(80));
    if (!p.ok()) return fail(p.error());
    payload = *p;
  } else if (!initiator_ && step_ == 2) {
    if (msg.size() < 48) return Error::New("noise handshake: third message too short");
    auto s = decryptAndHash(msg.substr(0, 48));
    if (!s.ok()) return fail(s.error());
    rs_ = toKey(*s);
    // se on this side: own ephemeral with the initiator's static key.
    auto se = dh(e_.priv, rs_);
    if (!se.ok()) return fail(se.error());
    mixKey(*se);
    auto p = decryptAndHash(msg.substr(48));
    if (!p.ok()) return fail(p.error());
    payload = *p;
  } else {
    return Error::New("noise handshake: not this side's turn to read");
  }
  ++step_;
  return payload;
}

std::pair<NoiseCipher, NoiseCipher> NoiseHandshake::split() const {
  auto [k1, k2] = hkdf2(ck_, "");
  NoiseCipher c1(toKey(k1)), c2(toKey(k2));
  // The first key encrypts initiator-to-responder traffic, so the responder takes the pair
  // reversed and each side's send cipher matches the other's receive cipher.
  if (initiator_) return {c1, c2};
  return {c2, c1};
}

Result<Bytes> makeNoisePayload(const PrivateKey& hostKey, const Key32& staticPub) {
  // The signature covers kNoiseSignaturePrefix followed by the static public key, binding the
  // identity key to this handshake's static key.
  auto sig = hostKey.sign(Bytes(kNoiseSignaturePrefix) + Bytes(view(staticPub)));
  if (!sig.ok()) return sig.error();
  pb::NoiseHandshakePayload p;
  p.set_identity_key(hostKey.publicKey().marshal());
  p.set_identity_sig(*sig);
  return p.SerializeAsString();
}

Result<PublicKey> verifyNoisePayload(ByteView payload, const Key32& remoteStatic) {
  pb::NoiseHandshakePayload p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    return Error::New("malformed noise handshake payload");
  if (!p.has_identity_key() || !p.has_identity_sig()) return Error::New("noise handshake payload without identity");
  auto k = unmarshalPublicKey(p.identity_key());
  if (!k.ok()) return wrapf("noise identity key", k.error());
  auto ok = k->verify(Bytes(kNoiseSignaturePrefix) + Bytes(view(remoteStatic)), p.identity_sig());
  if (!ok.ok()) return wrapf("noise identity signature", ok.error());
  // Verification can fail to run (an error) or run and reject (false); both end the handshake.
  if (!*ok) return Error::New("noise identity signature invalid");
  return *k;
}

Bytes noiseFrame(ByteView msg) {
  Bytes out;
  // Two-byte big-endian length: a 300-byte message starts 0x01 0x2C.
  out.push_back(static_cast<char>(msg.size() >> 8));
  out.push_back(static_cast<char>(msg.size() & 0xff));
  return out + Bytes(msg);
}

namespace {
Result<Bytes> readFrame(BufferedReader& r) {
  auto len = r.readExact(2);
  if (!len.ok()) return len.error();
  // The big-endian length is read back, so a frame holds 0 to 65535 bytes.
  std::size_t n = (static_cast<std::uint8_t>((*len)[0]) << 8) | static_cast<std::uint8_t>((*len)[1]);
  return r.readExact(n);
}
}  // namespace

SecureConn::SecureConn(RawStreamPtr under, NoiseCipher send, NoiseCipher recv, Bytes pending)
    : under_(std::move(under)),
      send_(send),
      recv_(recv),
      reader_([u = under_.get()](std::uint8_t* b, std::size_t n) { return u->Read(b, n); }, std::move(pending)) {}

Result<std::size_t> SecureConn::Read(std::uint8_t* buf, std::size_t len) {
  std::lock_guard<std::mutex> l(rmu_);
  // Loops while nothing is left of the last frame, so a frame with an empty plain text is skipped
  // rather than returned as end of stream.
  while (plainPos_ == plain_.size()) {
    auto f = readFrame(reader_);
    if (!f.ok()) {
      // End of stream exactly at a frame boundary, with nothing buffered, is a clean end and reads
      // 0; ending inside a frame is an error.
      if (f.error().Is(errUnexpectedEOF()) && reader_.pending().empty()) return std::size_t{0};
      return f.error();
    }
    auto p = recv_.decrypt("", *f);
    if (!p.ok()) return p.error();
    plain_ = std::move(*p);
    plainPos_ = 0;
  }
  // A read may take less than one frame; the rest stays in plain_ for the next call.
  std::size_t n = std::min(len, plain_.size() - plainPos_);
  std::memcpy(buf, plain_.data() + plainPos_, n);
  plainPos_ += n;
  return n;
}

Error SecureConn::Write(const std::uint8_t* data, std::size_t len) {
  std::lock_guard<std::mutex> l(wmu_);
  while (len > 0) {
    // Larger writes become several frames of at most kNoiseMaxPlaintext bytes each; a zero-length
    // write sends nothing.
    std::size_t n = std::min(len, kNoiseMaxPlaintext);
    auto c = send_.encrypt("", ByteView(reinterpret_cast<const char*>(data), n));
    if (!c.ok()) return c.error();
    Bytes f = noiseFrame(*c);
    if (Error e = under_->Write(reinterpret_cast<const std::uint8_t*>(f.data()), f.size())) return e;
    data += n;
    len -= n;
  }
  return {};
}

Result<SecureResult> secureNoise(RawStreamPtr under, Bytes pending, const PrivateKey& hostKey, bool initiator,
                                 const PeerID& expected) {
  // A fresh static key for each connection; the lasting identity is the host key that signs it.
  auto st = X25519KeyPair::generate();
  if (!st.ok()) return st.error();
  auto payload = makeNoisePayload(hostKey, st->pub);
  if (!payload.ok()) return payload.error();
  NoiseHandshake hs(initiator, *st);
  BufferedReader r([u = under.get()](std::uint8_t* b, std::size_t n) { return u->Read(b, n); }, std::move(pending));
  auto send = [&](ByteView pl) -> Error {
    auto m = hs.writeMessage(pl);
    if (!m.ok()) return m.error();
    Bytes f = noiseFrame(*m);
    return under->Write(reinterpret_cast<const std::uint8_t*>(f.data()), f.size());
  };
  auto recv = [&]() -> Result<Bytes> {
    auto f = readFrame(r);
    if (!f.ok()) return wrapf("noise handshake", f.error());
    return hs.readMessage(*f);
  };
  Result<Bytes> remotePayload = Bytes();
  if (initiator) {
    // The initiator's first message carries no identity, since no key protects it yet.
    if (Error e = send("")) return e;
    remotePayload = recv();
    if (!remotePayload.ok()) return remotePayload.error();
  } else {
    auto first = recv();
    if (!first.ok()) return first.error();
    if (Error e = send(*payload)) return e;
  }
  // The initiator has the responder's payload from message 2; the responder learns the initiator's
  // only from message 3.
  auto remoteKeyPayload = initiator ? remotePayload : recv();
  if (!remoteKeyPayload.ok()) return remoteKeyPayload.error();
  auto rk = verifyNoisePayload(*remoteKeyPayload, hs.remoteStatic());
  if (!rk.ok()) return rk.error();
  PeerID remote = PeerID::fromPublicKey(*rk);
  // An empty expected ID accepts any peer that proves its key.
  if (!expected.empty() && remote != expected)
    return Error::New("peer id mismatch: expected " + expected.toString() + ", but remote key matches " +
                      remote.toString());
  // The initiator sends its own identity only after the responder's has been checked.
  if (initiator)
    if (Error e = send(*payload)) return e;
  auto [sc, rc] = hs.split();
  SecureResult out;
  // Bytes read past the last handshake frame become the start of the encrypted stream.
  out.conn = std::make_shared<SecureConn>(std::move(under), sc, rc, r.takePending());
  out.remoteKey = *rk;
  out.remote = remote;
  return out;
}

}  // namespace lk::p2p
