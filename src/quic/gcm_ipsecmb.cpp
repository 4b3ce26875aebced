#include "quic/gcm_ipsecmb.h"

// The build defines LK_AESGCM_OPENSSL on this file alone when it does not link
// the library (cmake/LkDeps.cmake, src/quic/layer.cmake). The library's code
// is the default so that a lost definition fails the build rather than
// quietly leaving amd64 on the slower code.
#if !LK_AESGCM_OPENSSL

#include <intel-ipsec-mb.h>
#include <openssl/crypto.h>

namespace lk::quic {

namespace {
// The library's functions for this CPU, chosen once per process. Its direct
// GCM calls keep no state in the manager, so one manager serves every thread.
struct GcmFunctions {
  aes_gcm_pre_t pre128 = nullptr, pre256 = nullptr;
  aes_gcm_enc_dec_t enc128 = nullptr, enc256 = nullptr, dec128 = nullptr, dec256 = nullptr;
};
const GcmFunctions* Gcm() {
  static const GcmFunctions* fns = []() -> const GcmFunctions* {
    IMB_MGR* mgr = alloc_mb_mgr(0);
    if (!mgr) return nullptr;
    init_mb_mgr_auto(mgr, nullptr);
    if (imb_get_errno(mgr) != 0) {
      free_mb_mgr(mgr);
      return nullptr;
    }
    static GcmFunctions f;
    f.pre128 = mgr->gcm128_pre;
    f.pre256 = mgr->gcm256_pre;
    f.enc128 = mgr->gcm128_enc;
    f.enc256 = mgr->gcm256_enc;
    f.dec128 = mgr->gcm128_dec;
    f.dec256 = mgr->gcm256_dec;
    free_mb_mgr(mgr);
    return f.pre128 && f.enc128 && f.dec128 && f.pre256 && f.enc256 && f.dec256 ? &f : nullptr;
  }();
  return fns;
}
}  // namespace

struct MbGcmKey {
  alignas(64) gcm_key_data data;
  aes_gcm_enc_dec_t enc, dec;
};

MbGcmKey* MbGcmNew(const std::uint8_t* key, std::size_t keyLen) {
  const GcmFunctions* f = Gcm();
  if (!f || (keyLen != 16 && keyLen != 32)) return nullptr;
  auto* k = new MbGcmKey;
  const bool aes128 = keyLen == 16;
  (aes128 ? f->pre128 : f->pre256)(key, &k->data);
  k->enc = aes128 ? f->enc128 : f->enc256;
  k->dec = aes128 ? f->dec128 : f->dec256;
  return k;
}

void MbGcmFree(MbGcmKey* k) {
  if (!k) return;
  OPENSSL_cleanse(k, sizeof *k);
  delete k;
}

void MbGcmSeal(MbGcmKey* k, const std::uint8_t nonce[12], const std::uint8_t* aad, std::size_t aadLen,
               std::uint8_t* data, std::size_t len, std::uint8_t* tag) {
  gcm_context_data ctx;
  k->enc(&k->data, &ctx, data, data, len, nonce, aad, aadLen, tag, 16);
}

bool MbGcmOpen(MbGcmKey* k, const std::uint8_t nonce[12], const std::uint8_t* aad, std::size_t aadLen,
               std::uint8_t* data, std::size_t len, const std::uint8_t* tag) {
  gcm_context_data ctx;
  std::uint8_t want[16];
  k->dec(&k->data, &ctx, data, data, len, nonce, aad, aadLen, want, sizeof want);
  return CRYPTO_memcmp(want, tag, sizeof want) == 0;
}

}  // namespace lk::quic

#else  // built without the library: every AES-GCM key stays with OpenSSL

namespace lk::quic {

MbGcmKey* MbGcmNew(const std::uint8_t*, std::size_t) { return nullptr; }
void MbGcmFree(MbGcmKey*) {}
void MbGcmSeal(MbGcmKey*, const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t,
               std::uint8_t*) {}
bool MbGcmOpen(MbGcmKey*, const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t,
               const std::uint8_t*) {
  return false;
}

}  // namespace lk::quic

#endif
