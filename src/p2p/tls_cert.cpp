/*
 * Builds and checks the self-signed certificates described in the header. makeTlsIdentity signs
 * the SPKI of a freshly made certificate key with the host key and hands the resulting SignedKey
 * DER to makeTlsIdentityWith, which assembles the certificate, adds each extension value,
 * self-signs it and exports PEM and DER forms. verifyTlsChain parses a single DER certificate and
 * checks its dates and self-signature. It then decodes the one libp2p extension with
 * decodeSignedKey and verifies the host key's signature over the same prefixed SPKI that
 * signedMessage builds on both sides. OpenSSL objects are held in unique_ptrs with the library's
 * free functions, so every early return releases them.
 */
#include "p2p/tls_cert.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace lk::p2p {
namespace {

// Adapts an OpenSSL free function into a unique_ptr deleter, so each owning pointer alias below
// frees its object on every return path.
template <typename T, void (*F)(T*)>
struct Del {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Del<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Del<EVP_PKEY, EVP_PKEY_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Del<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctPtr = std::unique_ptr<ASN1_OCTET_STRING, Del<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Del<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Del<BIO, BIO_free_all>>;

// Writes a DER definite length: the short form for lengths under 128, otherwise 0x80 plus the
// count of big-endian length bytes that follow, with no leading zero byte. For example, 300
// becomes 0x82 0x01 0x2C and 127 becomes the single byte 0x7F.
void appendDerLength(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  Bytes be;
  while (n) {
    be.insert(be.begin(), static_cast<char>(n & 0xff));
    n >>= 8;
  }
  out.push_back(static_cast<char>(0x80 | be.size()));
  out += be;
}

// One DER element of the expected tag from the front of in.
Result<ByteView> takeDer(ByteView& in, std::uint8_t tag) {
  if (in.size() < 2) return Error::New("truncated DER");
  if (static_cast<std::uint8_t>(in[0]) != tag) return Error::New("unexpected DER tag");
  std::size_t len = static_cast<std::uint8_t>(in[1]);
  std::size_t hdr = 2;
  if (len & 0x80) {
    std::size_t nb = len & 0x7f;
    // The long form is accepted with one to three length bytes, so the largest readable length is
    // 0xFFFFFF; a count of zero is the indefinite form, which DER forbids.
    if (nb == 0 || nb > 3 || in.size() < 2 + nb) return Error::New("invalid DER length");
    len = 0;
    for (std::size_t i = 0; i < nb; ++i) len = (len << 8) | static_cast<std::uint8_t>(in[2 + i]);
    // Rejects lengths that had a shorter encoding: a long-form length below 128, or a leading zero
    // byte when several length bytes are used, so each value has exactly one accepted encoding.
    if (len < 0x80 || (nb > 1 && static_cast<std::uint8_t>(in[2]) == 0)) return Error::New("non-minimal DER length");
    hdr += nb;
  }
  // hdr is already known to fit in `in`, so the subtraction cannot wrap; the content must fit in
  // what remains.
  if (in.size() - hdr < len) return Error::New("truncated DER");
  ByteView v = in.substr(hdr, len);
  // On success the whole element, header included, is consumed from `in`, so callers can read
  // sibling elements one after another.
  in.remove_prefix(hdr + len);
  return v;
}

// Serialises either a certificate (cert true) or a private key into PEM through a memory BIO, the
// key unencrypted; the returned string copies the BIO's buffer before the BIO is freed.
Result<std::string> toPem(bool cert, void* obj) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  int ok = cert ? PEM_write_bio_X509(bio.get(), static_cast<X509*>(obj))
                : PEM_write_bio_PrivateKey(bio.get(), static_cast<EVP_PKEY*>(obj), nullptr, nullptr, 0, nullptr,
                                           nullptr);
  if (ok != 1) return Error::New("PEM encoding failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// DER-encodes the certificate's SubjectPublicKeyInfo, the exact bytes the host key signs and the
// verifier re-derives; OpenSSL allocates der, which is copied out and then freed.
Result<Bytes> spkiOf(X509* c) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(c), &der);
  if (n <= 0) return Error::New("cannot encode the certificate's public key");
  Bytes out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The signed message is the prefix followed directly by the SPKI bytes, with no separator or
// length.
Bytes signedMessage(ByteView spki) { return Bytes(kTlsSignaturePrefix) + Bytes(spki); }

}  // namespace

// Builds a SEQUENCE (0x30) of two OCTET STRINGs (0x04); the body is assembled first because the
// outer length depends on its size.
Bytes encodeSignedKey(ByteView publicKey, ByteView signature) {
  Bytes body;
  body.push_back(0x04);
  appendDerLength(body, publicKey.size());
  body += publicKey;
  body.push_back(0x04);
  appendDerLength(body, signature.size());
  body += signature;
  Bytes out;
  out.push_back(0x30);
  appendDerLength(out, body.size());
  return out + body;
}

// Accepts exactly one SEQUENCE with nothing after it, holding exactly two OCTET STRINGs and
// nothing else, so any value that decodes re-encodes to the same bytes through encodeSignedKey.
Result<SignedKey> decodeSignedKey(ByteView der) {
  auto seq = takeDer(der, 0x30);
  if (!seq.ok()) return wrapf("libp2p extension", seq.error());
  if (!der.empty()) return Error::New("libp2p extension: trailing bytes");
  ByteView in = *seq;
  auto pk = takeDer(in, 0x04);
  if (!pk.ok()) return wrapf("libp2p extension: public key", pk.error());
  auto sig = takeDer(in, 0x04);
  if (!sig.ok()) return wrapf("libp2p extension: signature", sig.error());
  if (!in.empty()) return Error::New("libp2p extension: trailing bytes");
  return SignedKey{Bytes(*pk), Bytes(*sig)};
}

// The callback signs the certificate key's SPKI with the host key, binding that fresh key to the
// host identity; only the host's marshalled public key goes into the certificate.
Result<TlsIdentity> makeTlsIdentity(const PrivateKey& hostKey, WallTime now) {
  return makeTlsIdentityWith(now, [&](ByteView spki) -> Result<std::vector<Bytes>> {
    auto sig = hostKey.sign(signedMessage(spki));
    if (!sig.ok()) return wrapf("signing the certificate key", sig.error());
    return std::vector<Bytes>{encodeSignedKey(hostKey.publicKey().marshal(), *sig)};
  });
}

Result<TlsIdentity> makeTlsIdentityWith(WallTime now,
                                        const std::function<Result<std::vector<Bytes>>(ByteView spki)>& extensions) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Error::New("cannot generate the certificate key");
  X509Ptr c(X509_new());
  if (!c) return Error::New("out of memory");
  // The value 2 selects X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial positive when read as a DER INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // notBefore is an hour back, so a peer whose clock is up to an hour behind still accepts the
  // certificate.
  ASN1_TIME_set(X509_getm_notBefore(c.get()), t - 3600);
  ASN1_TIME_set(X509_getm_notAfter(c.get()), t + 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "SN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("1"), -1, -1, 0);
  // Issuer equals subject, making the certificate self-signed, which is what verifyTlsChain checks
  // with the certificate's own key.
  X509_set_issuer_name(c.get(), name);
  X509_set_pubkey(c.get(), key.get());

  auto spki = spkiOf(c.get());
  if (!spki.ok()) return spki.error();
  // The callback sees the SPKI before the certificate is signed; it may return no values, giving a
  // certificate without the extension.
  auto exts = extensions(*spki);
  if (!exts.ok()) return exts.error();
  ObjPtr oid(OBJ_txt2obj(std::string(kTlsExtensionOID).c_str(), 1));
  for (const Bytes& ext : *exts) {
    OctPtr oct(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(oct.get(), reinterpret_cast<const unsigned char*>(ext.data()), static_cast<int>(ext.size()));
    // Each value becomes a critical extension under the same OID; several values give several
    // copies, which verifyTlsChain rejects.
    ExtPtr x(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, oct.get()));
    if (!x || X509_add_ext(c.get(), x.get(), -1) != 1) return Error::New("cannot add the libp2p extension");
  }
  // Signing comes after every extension is added, because the signature covers them.
  if (X509_sign(c.get(), key.get(), EVP_sha256()) <= 0) return Error::New("cannot sign the certificate");

  TlsIdentity id;
  auto certPem = toPem(true, c.get());
  auto keyPem = toPem(false, key.get());
  if (!certPem.ok()) return certPem.error();
  if (!keyPem.ok()) return keyPem.error();
  id.certPem = *certPem;
  id.keyPem = *keyPem;
  unsigned char* der = nullptr;
  int n = i2d_X509(c.get(), &der);
  if (n <= 0) return Error::New("cannot encode the certificate");
  id.certDer.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return id;
}

Result<PublicKey> verifyTlsChain(const std::vector<Bytes>& chain, WallTime now) {
  if (chain.size() != 1) return Error::New("expected one certificate in the chain, got " + std::to_string(chain.size()));
  const auto* p = reinterpret_cast<const unsigned char*>(chain[0].data());
  X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())));
  // The parse must consume every byte, so trailing data after the certificate is rejected.
  if (!c || p != reinterpret_cast<const unsigned char*>(chain[0].data()) + chain[0].size())
    return Error::New("malformed certificate");
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (X509_cmp_time(X509_get0_notBefore(c.get()), &t) > 0) return Error::New("certificate not yet valid");
  if (X509_cmp_time(X509_get0_notAfter(c.get()), &t) < 0) return Error::New("certificate expired");
  EVP_PKEY* certKey = X509_get0_pubkey(c.get());
  // The signature is checked against the certificate's own public key, the self-signed form
  // makeTlsIdentityWith produces.
  if (!certKey || X509_verify(c.get(), certKey) != 1) return Error::New("certificate signature invalid");

  ObjPtr oid(OBJ_txt2obj(std::string(kTlsExtensionOID).c_str(), 1));
  int idx = X509_get_ext_by_OBJ(c.get(), oid.get(), -1);
  if (idx < 0) return Error::New("certificate has no libp2p extension");
  // Searching again from idx finds any second copy, so exactly one extension is accepted.
  if (X509_get_ext_by_OBJ(c.get(), oid.get(), idx) >= 0) return Error::New("certificate has two libp2p extensions");
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(c.get(), idx));
  auto sk = decodeSignedKey(
      ByteView(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), static_cast<std::size_t>(ASN1_STRING_length(data))));
  if (!sk.ok()) return sk.error();
  auto pub = unmarshalPublicKey(sk->publicKey);
  if (!pub.ok()) return wrapf("libp2p extension", pub.error());
  auto spki = spkiOf(c.get());
  if (!spki.ok()) return spki.error();
  // The SPKI is re-derived from the presented certificate, so an extension taken from a
  // certificate with a different key fails here.
  auto ok = pub->verify(signedMessage(*spki), sk->signature);
  if (!ok.ok()) return wrapf("libp2p extension", ok.error());
  if (!*ok) return Error::New("libp2p extension: signature invalid");
  return *pub;
}

}  // namespace lk::p2p
