/*
 * Derives QUIC packet-protection keys with HMAC-based HKDF and uses them to seal, open and
 * header-protect packets in place. HkdfExtract and HkdfExpandLabel feed InitialSecrets,
 * NextKeyPhaseSecret and both key classes' Init, which expand a secret into a payload key, IV and
 * header-protection key. A PacketKey holds either a multi-buffer GCM key or one OpenSSL context
 * set up in Init, so each Seal or Open only supplies a nonce built from the IV and packet number.
 * HeaderKey masks come from a 16-byte sample starting 4 bytes after the packet-number offset, so
 * Protect runs after Seal and Unprotect before Open.
 */
#include "quic/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "quic/gcm_ipsecmb.h"

namespace lk::quic {

namespace {
// AES-256-GCM pairs with SHA-384 and the other two suites with SHA-256, matching HashLen's 48 and
// 32.
const EVP_MD* Md(CipherSuite s) { return s == CipherSuite::Aes256Gcm ? EVP_sha384() : EVP_sha256(); }
// Only AES-128-GCM has a 16-byte key; the other suites take 32, which fits key_[32] in both key
// classes.
std::size_t KeyLen(CipherSuite s) { return s == CipherSuite::Aes128Gcm ? 16 : 32; }
// Ciphers are fetched from the provider once per process: contexts made from
// a fetched cipher skip the per-call lookups of the built-in cipher objects.
// They live as long as the process.
const EVP_CIPHER* Fetched(const char* name, const EVP_CIPHER* builtIn) {
  // If no provider offers the name, the built-in object is used instead.
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c ? c : builtIn;
}
const EVP_CIPHER* Aead(CipherSuite s) {
  // Function-local statics: each fetch runs once, on first use, and the language makes that
  // initialisation thread-safe.
  static const EVP_CIPHER* aes128 = Fetched("AES-128-GCM", EVP_aes_128_gcm());
  static const EVP_CIPHER* aes256 = Fetched("AES-256-GCM", EVP_aes_256_gcm());
  static const EVP_CIPHER* chacha = Fetched("ChaCha20-Poly1305", EVP_chacha20_poly1305());
  switch (s) {
    case CipherSuite::Aes128Gcm: return aes128;
    case CipherSuite::Aes256Gcm: return aes256;
    // Any suite other than the two AES ones maps to ChaCha20-Poly1305.
    default: return chacha;
  }
}
const EVP_CIPHER* HeaderCipher(CipherSuite s) {
  static const EVP_CIPHER* aes128 = Fetched("AES-128-ECB", EVP_aes_128_ecb());
  static const EVP_CIPHER* aes256 = Fetched("AES-256-ECB", EVP_aes_256_ecb());
  static const EVP_CIPHER* chacha = Fetched("ChaCha20", EVP_chacha20());
  switch (s) {
    case CipherSuite::Aes128Gcm: return aes128;
    case CipherSuite::Aes256Gcm: return aes256;
    default: return chacha;
  }
}
// The tag goes through the context's parameters directly: the control call
// would translate it into the same parameter on every packet.
bool AeadTag(EVP_CIPHER_CTX* ctx, std::uint8_t* tag, bool get) {
  // The tag always spans kAeadTagLen bytes at tag: get reads it after the final call, set supplies
  // the expected tag before decrypting.
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagLen),
                     OSSL_PARAM_construct_end()};
  return (get ? EVP_CIPHER_CTX_get_params(ctx, p) : EVP_CIPHER_CTX_set_params(ctx, p)) == 1;
}
bool Update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  int outl = 0;
  // A zero-length update counts as success without a call, so empty gaps between sources need no
  // special case.
  return n == 0 || EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n)) == 1;
}
// Used only by InitialSecrets as the HKDF-Extract salt.
const std::uint8_t kInitialSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                     0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// Key and nonce of the Retry integrity AEAD, used only by RetryIntegrityTag.
const std::uint8_t kRetryKey[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                  0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
const std::uint8_t kRetryNonce[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
}  // namespace

std::size_t HashLen(CipherSuite s) { return s == CipherSuite::Aes256Gcm ? 48 : 32; }

std::vector<std::uint8_t> HkdfExtract(CipherSuite s, const std::uint8_t* salt, std::size_t saltLen,
                                      const std::uint8_t* ikm, std::size_t ikmLen) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // HKDF-Extract is HMAC keyed with the salt over the input keying material.
  HMAC(Md(s), salt, static_cast<int>(saltLen), ikm, ikmLen, out.data(), &len);
  out.resize(len);
  return out;
}

// Block i is HMAC(secret, previous block | info | i), with no previous block for i = 1; blocks are
// appended until outLen bytes exist. Example: 32 bytes from SHA-256 take one block; 48 take two,
// the second cut to 16.
std::vector<std::uint8_t> HkdfExpandLabel(CipherSuite s, const std::uint8_t* secret, std::size_t secretLen,
                                          const char* label, std::size_t outLen) {
  // HkdfLabel: length(2) | label length(1) | "tls13 " label | context length(1)=0
  std::uint8_t info[2 + 1 + 255 + 1];
  // The label may be at most 249 bytes, so that 6 + ll fits the one length byte and the 255 bytes
  // reserved in info.
  std::size_t ll = std::strlen(label);
  std::size_t n = 0;
  // The output length goes in big-endian, e.g. 12 becomes 00 0c.
  info[n++] = static_cast<std::uint8_t>(outLen >> 8);
  info[n++] = static_cast<std::uint8_t>(outLen);
  info[n++] = static_cast<std::uint8_t>(6 + ll);
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label, ll);
  n += ll;
  info[n++] = 0;
  std::vector<std::uint8_t> out;
  std::uint8_t t[EVP_MAX_MD_SIZE];
  // tlen starts at 0, so the first round hashes no previous block.
  unsigned int tlen = 0;
  std::uint8_t counter = 1;
  std::uint8_t buf[EVP_MAX_MD_SIZE + sizeof(info) + 1];
  while (out.size() < outLen) {
    std::size_t bl = 0;
    std::memcpy(buf, t, tlen);
    bl += tlen;
    std::memcpy(buf + bl, info, n);
    bl += n;
    buf[bl++] = counter++;
    HMAC(Md(s), secret, static_cast<int>(secretLen), buf, bl, t, &tlen);
    out.insert(out.end(), t, t + tlen);
  }
  // The last block can overshoot; the excess is dropped.
  out.resize(outLen);
  return out;
}

// Both Initial secrets use SHA-256 whatever suite is negotiated later, and each is 32 bytes long.
void InitialSecrets(const ConnectionId& dcid, std::vector<std::uint8_t>& client, std::vector<std::uint8_t>& server) {
  auto initial = HkdfExtract(CipherSuite::Aes128Gcm, kInitialSalt, sizeof kInitialSalt, dcid.b, dcid.len);
  client = HkdfExpandLabel(CipherSuite::Aes128Gcm, initial.data(), initial.size(), "client in", 32);
  server = HkdfExpandLabel(CipherSuite::Aes128Gcm, initial.data(), initial.size(), "server in", 32);
}

std::vector<std::uint8_t> NextKeyPhaseSecret(CipherSuite s, const std::vector<std::uint8_t>& secret) {
  return HkdfExpandLabel(s, secret.data(), secret.size(), "quic ku", HashLen(s));
}

const char* AesGcmBackend() {
  // Runs once per process: whether a throwaway key can be made decides the backend, and that key
  // is freed at once.
  static const char* name = [] {
    const std::uint8_t zero[16] = {};
    MbGcmKey* k = MbGcmNew(zero, sizeof zero);
    const bool mb = k != nullptr;
    MbGcmFree(k);
    return mb ? "ipsecmb" : "openssl";
  }();
  return name;
}

PacketKey::~PacketKey() { Reset(); }

void PacketKey::Reset() {
  MbGcmFree(gcm_);
  gcm_ = nullptr;
  // Freeing the context wipes the key schedule it holds.
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  // Key, IV and secret bytes are wiped, not just dropped; suite_ and encrypt_ keep their values,
  // and Ready() is false afterwards.
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
  if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.clear();
}

bool PacketKey::Init(CipherSuite s, const std::vector<std::uint8_t>& secret, bool encrypt) {
  // Reset first, so re-initialising frees and wipes the previous key's state.
  Reset();
  suite_ = s;
  secret_ = secret;
  encrypt_ = encrypt;
  auto key = HkdfExpandLabel(s, secret.data(), secret.size(), "quic key", KeyLen(s));
  auto iv = HkdfExpandLabel(s, secret.data(), secret.size(), "quic iv", 12);
  std::memcpy(key_, key.data(), key.size());
  std::memcpy(iv_, iv.data(), 12);
  // Only the temporary vector is wiped; key_ keeps its copy for the cipher set-up below.
  OPENSSL_cleanse(key.data(), key.size());
  // AES-GCM tries the multi-buffer library first; when MbGcmNew returns null, or for
  // ChaCha20-Poly1305, the OpenSSL context is built, so at most one of gcm_ and ctx_ is set.
  if (s != CipherSuite::ChaCha20Poly1305 && (gcm_ = MbGcmNew(key_, KeyLen(s)))) return true;
  // Elsewhere one OpenSSL context per key holds the key schedule; a packet
  // sets only its nonce.
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  // On failure Reset wipes the half-built state, so Ready() reports false.
  if (EVP_CipherInit_ex(ctx_, Aead(s), nullptr, key_, nullptr, encrypt ? 1 : 0) != 1) {
    Reset();
    return false;
  }
  return true;
}

void PacketKey::Nonce(std::int64_t pn, std::uint8_t out[12]) const {
  std::memcpy(out, iv_, 12);
  // The packet number goes big-endian into the last 8 bytes, XORed with the IV. Example: pn 0x1234
  // flips iv_[10] by 0x12 and iv_[11] by 0x34.
  for (int i = 0; i < 8; i++) out[11 - i] ^= static_cast<std::uint8_t>(static_cast<std::uint64_t>(pn) >> (8 * i));
}

bool PacketKey::Seal(std::int64_t pn, std::uint8_t* packet, std::size_t hdrLen, std::size_t payloadLen,
                     const SealSource* sources, std::size_t sourceCount) {
  // The OpenSSL path encrypts each source straight from its own buffer instead of copying it in
  // first.
  if (ctx_) return SealEvp(pn, packet, hdrLen, payloadLen, sources, sourceCount);
  if (!gcm_) return false;
  std::uint8_t nonce[12];
  Nonce(pn, nonce);
  // One call seals the packet: the sources are copied in first (a copy costs
  // less than splitting the call at each source).
  const std::size_t end = hdrLen + payloadLen;
  std::size_t at = hdrLen;
  for (std::size_t i = 0; i < sourceCount; i++) {
    const SealSource& s = sources[i];
    // Each source must start at or after the previous one's end and lie wholly inside the payload;
    // comparing against end - s.at avoids overflow. Example: hdrLen 20, payloadLen 100, end 120: a
    // source at 50 of length 80 fails, since 80 > 70.
    if (s.at < at || s.at > end || s.len > end - s.at) return false;
    if (s.len) std::memcpy(packet + s.at, s.src, s.len);
    at = s.at + s.len;
  }
  // The tag is written right after the payload, so the buffer needs kAeadTagLen bytes past end.
  MbGcmSeal(gcm_, nonce, packet, hdrLen, packet + hdrLen, payloadLen, packet + end);
  return true;
}

bool PacketKey::SealEvp(std::int64_t pn, std::uint8_t* packet, std::size_t hdrLen, std::size_t payloadLen,
                        const SealSource* sources, std::size_t sourceCount) {
  std::uint8_t nonce[12];
  Nonce(pn, nonce);
  // Null cipher and key keep the key schedule from Init; only the nonce changes, and 1 selects
  // encryption.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
  // A null output makes this update associated data: the header is authenticated, not encrypted.
  if (!Update(ctx_, nullptr, packet, hdrLen)) return false;
  const std::size_t end = hdrLen + payloadLen;
  std::size_t at = hdrLen;
  for (std::size_t i = 0; i < sourceCount; i++) {
    const SealSource& s = sources[i];
    if (s.at < at || s.at > end || s.len > end - s.at) return false;
    // First the packet's own bytes between the previous source and this one, then the source from
    // its buffer into its place.
    if (!Update(ctx_, packet + at, packet + at, s.at - at)) return false;
    if (!Update(ctx_, packet + s.at, s.src, s.len)) return false;
    at = s.at + s.len;
  }
  if (!Update(ctx_, packet + at, packet + at, end - at)) return false;
  int fin = 0;
  // GCM writes no bytes at the final call; the tag is read afterwards into the bytes after the
  // payload.
  if (EVP_CipherFinal_ex(ctx_, packet + end, &fin) != 1) return false;
  return AeadTag(ctx_, packet + end, true);
}

bool PacketKey::Open(std::int64_t pn, std::uint8_t* packet, std::size_t hdrLen, std::size_t ctLen) {
  // ctLen includes the 16-byte tag, so anything shorter cannot be opened.
  if (ctLen < kAeadTagLen || (!gcm_ && !ctx_)) return false;
  std::uint8_t nonce[12];
  Nonce(pn, nonce);
  std::size_t len = ctLen - kAeadTagLen;
  std::uint8_t* p = packet + hdrLen;
  // The plaintext lands in place before the tag is checked; on a mismatch the
  // caller drops the packet, bytes and all.
  if (gcm_) return MbGcmOpen(gcm_, nonce, packet, hdrLen, p, len, p + len);
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  // The expected tag is set before the final call, which compares it and fails on a mismatch.
  if (!AeadTag(ctx_, p + len, false)) return false;
  if (!Update(ctx_, nullptr, packet, hdrLen)) return false;
  if (!Update(ctx_, p, p, len)) return false;
  int fin = 0;
  return EVP_CipherFinal_ex(ctx_, p + len, &fin) == 1;
}

HeaderKey::~HeaderKey() { Reset(); }

void HeaderKey::Reset() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  OPENSSL_cleanse(key_, sizeof key_);
}

bool HeaderKey::Init(CipherSuite s, const std::vector<std::uint8_t>& secret) {
  Reset();
  suite_ = s;
  // The key length matches the suite's AEAD key.
  auto hp = HkdfExpandLabel(s, secret.data(), secret.size(), "quic hp", KeyLen(s));
  std::memcpy(key_, hp.data(), hp.size());
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  // AES keys are bound to the ECB context once; ChaCha20 is set up per sample in Mask, because the
  // sample is its IV.
  if (s != CipherSuite::ChaCha20Poly1305) {
    if (EVP_EncryptInit_ex(ctx_, HeaderCipher(s), nullptr, key_, nullptr) != 1) return false;
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  return true;
}

bool HeaderKey::Mask(const std::uint8_t sample[16], std::uint8_t mask[5]) {
  std::uint8_t out[32];
  int outl = 0;
  if (suite_ == CipherSuite::ChaCha20Poly1305) {
    // The sample is the 32-bit little-endian counter followed by the 96-bit nonce,
    // which is exactly the 16-byte IV of the EVP ChaCha20 cipher.
    static const std::uint8_t zeros[5] = {};
    // Re-initialising with the sample as IV restarts the key stream for each mask.
    if (EVP_EncryptInit_ex(ctx_, HeaderCipher(suite_), nullptr, key_, sample) != 1) return false;
    // Encrypting five zero bytes yields the first five key-stream bytes, which are the mask.
    if (EVP_EncryptUpdate(ctx_, out, &outl, zeros, 5) != 1) return false;
  } else {
    // For AES the mask is the first 5 bytes of the sample's encrypted block.
    if (EVP_EncryptUpdate(ctx_, out, &outl, sample, 16) != 1) return false;
  }
  std::memcpy(mask, out, 5);
  return true;
}

namespace {
void ApplyMask(std::uint8_t* packet, std::size_t pnOffset, std::size_t pnLen, const std::uint8_t* mask) {
  // Long headers (top bit set) mask the low 4 bits of the first byte, short headers the low 5;
  // pnLen, at most 4, picks how many further mask bytes are used.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (std::size_t i = 0; i < pnLen; i++) packet[pnOffset + i] ^= mask[1 + i];
}
}  // namespace

bool HeaderKey::Protect(std::uint8_t* packet, std::size_t pnOffset, std::size_t pnLen) {
  std::uint8_t mask[5];
  // The sample sits 4 bytes past the packet-number offset whatever pnLen is.
  if (!Mask(packet + pnOffset + 4, mask)) return false;
  ApplyMask(packet, pnOffset, pnLen, mask);
  return true;
}

bool HeaderKey::ProtectAll(const Job* jobs, std::size_t count) {
  if (!ctx_) return false;
  if (suite_ == CipherSuite::ChaCha20Poly1305) {
    // Each ChaCha20 mask takes its own key stream set-up: nothing to share.
    for (std::size_t i = 0; i < count; i++)
      if (!Protect(jobs[i].packet, jobs[i].pnOffset, jobs[i].pnLen)) return false;
    return true;
  }
  // AES masks are the ECB encryption of the samples: a run of samples is
  // encrypted in one call.
  constexpr std::size_t kRun = 64;
  // masks has one extra block, the most EVP_EncryptUpdate may write beyond its input length.
  std::uint8_t samples[kRun * 16], masks[kRun * 16 + 16];
  for (std::size_t done = 0; done < count;) {
    // Example: 150 jobs are masked in runs of 64, 64 and 22.
    std::size_t n = std::min(kRun, count - done);
    for (std::size_t i = 0; i < n; i++) std::memcpy(samples + 16 * i, jobs[done + i].packet + jobs[done + i].pnOffset + 4, 16);
    int outl = 0;
    if (EVP_EncryptUpdate(ctx_, masks, &outl, samples, static_cast<int>(16 * n)) != 1 ||
        static_cast<std::size_t>(outl) != 16 * n)
      return false;
    for (std::size_t i = 0; i < n; i++) ApplyMask(jobs[done + i].packet, jobs[done + i].pnOffset, jobs[done + i].pnLen, masks + 16 * i);
    done += n;
  }
  return true;
}

std::size_t HeaderKey::Unprotect(std::uint8_t* packet, std::size_t packetSize, std::size_t pnOffset,
                                 std::uint64_t& truncated) {
  // Room is needed for a 4-byte packet number plus the 16-byte sample; shorter packets return 0.
  if (packetSize < pnOffset + 4 + 16) return 0;
  std::uint8_t mask[5];
  if (!Mask(packet + pnOffset + 4, mask)) return 0;
  // The first byte is unmasked first because its low two bits give the packet-number length, e.g.
  // 10 gives 3 bytes.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  std::size_t pnLen = (packet[0] & 0x03) + 1;
  truncated = 0;
  for (std::size_t i = 0; i < pnLen; i++) {
    packet[pnOffset + i] ^= mask[1 + i];
    // Read big-endian while unmasking: bytes 01 02 give 0x0102.
    truncated = (truncated << 8) | packet[pnOffset + i];
  }
  return pnLen;
}

bool RetryIntegrityTag(const ConnectionId& odcid, const std::uint8_t* retryNoTag, std::size_t len, std::uint8_t tag[16]) {
  // The pseudo-packet is the original DCID prefixed by its one-byte length, then the Retry packet
  // without its tag.
  std::vector<std::uint8_t> pseudo;
  pseudo.reserve(1 + odcid.len + len);
  pseudo.push_back(odcid.len);
  pseudo.insert(pseudo.end(), odcid.b, odcid.b + odcid.len);
  pseudo.insert(pseudo.end(), retryNoTag, retryNoTag + len);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int outl = 0;
  // All input is associated data; the tag is the only output, read after a final call that
  // encrypts nothing.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kRetryKey, kRetryNonce) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &outl, pseudo.data(), static_cast<int>(pseudo.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, tag, &outl) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool VerifyRetryIntegrity(const ConnectionId& odcid, const std::uint8_t* retry, std::size_t len) {
  if (len < 16) return false;
  std::uint8_t tag[16];
  if (!RetryIntegrityTag(odcid, retry, len - 16, tag)) return false;
  // CRYPTO_memcmp takes the same time however many tag bytes match.
  return CRYPTO_memcmp(tag, retry + len - 16, 16) == 0;
}

}  // namespace lk::quic
