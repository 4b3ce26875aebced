/*
 * Tests the TLS certificate that carries a host key. makeTlsIdentity builds a certificate from a
 * key, and verifyTlsChain checks a one-certificate chain at a given time, returning the public key
 * it proves. makeTlsIdentityWith lets a test choose the extensions, from the spki bytes it is
 * handed, so forged extensions can be put to the verifier. The signed-key extension's DER codec is
 * tested on its own against malformed encodings.
 */
#include "p2p/tls_cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>

namespace lk::p2p {
namespace {

using std::chrono::hours;

TEST(TlsCert, MadeCertificateProvesTheHostKey) {
  auto key = generateEd25519();
  ASSERT_TRUE(key.ok());
  auto now = std::chrono::system_clock::now();
  auto id = makeTlsIdentity(*key, now);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto pub = verifyTlsChain({id->certDer}, now);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  // The key recovered from the chain equals the signing key, so the peer ID made from that key
  // matches it.
  EXPECT_TRUE(*pub == key->publicKey());
  EXPECT_TRUE(PeerID::fromPublicKey(key->publicKey()).matchesPublicKey(*pub));
  EXPECT_NE(id->keyPem.find("PRIVATE KEY"), std::string::npos);
}

TEST(TlsCert, RefusedChains) {
  auto key = generateEd25519();
  auto other = generateEd25519();
  ASSERT_TRUE(key.ok() && other.ok());
  auto now = std::chrono::system_clock::now();
  auto id = makeTlsIdentity(*key, now);
  auto id2 = makeTlsIdentity(*other, now);
  ASSERT_TRUE(id.ok() && id2.ok());

  // The same certificate with one byte of its signature changed.
  Bytes badSig = id->certDer;
  // The signature is the last field of the certificate DER, so flipping one bit near the end
  // alters it while the structure still parses.
  badSig[badSig.size() - 3] ^= 0x01;

  struct Case {
    const char* name;
    std::vector<Bytes> chain;
    WallTime at;
    const char* want;
  };
  const Case cases[] = {
      {"no certificate", {}, now, "expected one certificate"},
      {"two certificates", {id->certDer, id2->certDer}, now, "expected one certificate"},
      {"garbage", {Bytes("\x30\x03\x02\x01\x01", 5)}, now, "malformed certificate"},
      {"trailing bytes", {id->certDer + "x"}, now, "malformed certificate"},
      {"not yet valid", {id->certDer}, now - hours(2), "not yet valid"},
      {"expired", {id->certDer}, now + hours(24 * 366), "expired"},
      {"certificate signature", {badSig}, now, "signature invalid"},
  };
  for (const auto& c : cases) {
    auto r = verifyTlsChain(c.chain, c.at);
    ASSERT_FALSE(r.ok()) << c.name;
    // Errors are matched by substring, so extra context in the message is allowed.
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
}

// Certificates a hostile host could present: each carries an extension that
// does not prove the key it names for this very certificate.
TEST(TlsCert, ExtensionMustBeSignedByItsKeyOverThisCertificate) {
  auto own = generateEd25519();
  auto other = generateEd25519();
  ASSERT_TRUE(own.ok() && other.ok());
  auto now = std::chrono::system_clock::now();
  auto signedBy = [](const PrivateKey& k, const Bytes& msg) { return *k.sign(msg); };
  // Only a signature by the key named in the extension, over kTlsSignaturePrefix followed by this
  // certificate's spki, is accepted.
  auto prefixed = [](ByteView spki) { return Bytes(kTlsSignaturePrefix) + Bytes(spki); };

  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(ByteView spki)> exts;
    const char* want;  // null: accepted
  };
  // The one well-formed extension: our key, signed by it over this certificate's prefixed spki.
  auto ownExt = [&](ByteView spki) { return encodeSignedKey(own->publicKey().marshal(), signedBy(*own, prefixed(spki))); };
  const Case cases[] = {
      {"own key, signed by it", [&](ByteView spki) { return std::vector<Bytes>{ownExt(spki)}; }, nullptr},
      {"another host's key, signed by ours",
       [&](ByteView spki) {
         return std::vector<Bytes>{encodeSignedKey(other->publicKey().marshal(), signedBy(*own, prefixed(spki)))};
       },
       "signature invalid"},
      {"another host's key and its signature of another certificate",
       [&](ByteView) {
         return std::vector<Bytes>{
             encodeSignedKey(other->publicKey().marshal(), signedBy(*other, prefixed("another certificate's key")))};
       },
       "signature invalid"},
      {"signature without the prefix",
       [&](ByteView spki) {
         return std::vector<Bytes>{encodeSignedKey(own->publicKey().marshal(), signedBy(*own, Bytes(spki)))};
       },
       "signature invalid"},
      {"not a public key",
       [&](ByteView spki) { return std::vector<Bytes>{encodeSignedKey("not a key", signedBy(*own, prefixed(spki)))}; },
       "libp2p extension"},
      {"no extension", [](ByteView) { return std::vector<Bytes>{}; }, "no libp2p extension"},
      {"two extensions, the first its own",
       [&](ByteView spki) {
         return std::vector<Bytes>{ownExt(spki),
                                   encodeSignedKey(other->publicKey().marshal(), signedBy(*own, prefixed(spki)))};
       },
       "two libp2p extensions"},
  };
  for (const auto& c : cases) {
    // Building must succeed in every case, so each refusal comes from verifyTlsChain and not from
    // the builder.
    auto id = makeTlsIdentityWith(now, [&](ByteView spki) -> Result<std::vector<Bytes>> { return c.exts(spki); });
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().message();
    auto r = verifyTlsChain({id->certDer}, now);
    if (!c.want) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      // The accepted case proves our own key.
      EXPECT_TRUE(*r == own->publicKey()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name << " was accepted";
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(TlsCert, SignedKeyCodec) {
  // 300 bytes exceed what a single-byte DER length can hold, so the long-form length is exercised.
  Bytes pk(300, 'k');  // long form length
  Bytes sig(64, 's');
  Bytes der = encodeSignedKey(pk, sig);
  auto d = decodeSignedKey(der);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->publicKey, pk);
  EXPECT_EQ(d->signature, sig);

  // Each bad input has a label naming the one way it departs from a valid encoding.
  const std::pair<const char*, Bytes> bad[] = {
      {"empty", Bytes()},
      {"not a sequence", Bytes("\x04\x00", 2)},
      {"truncated", der.substr(0, der.size() - 1)},
      {"trailing", der + Bytes(1, '\0')},
      {"one member", Bytes("\x30\x02\x04\x00", 4)},
      {"wrong member type", Bytes("\x30\x04\x02\x00\x04\x00", 6)},
      {"extra member", Bytes("\x30\x06\x04\x00\x04\x00\x04\x00", 8)},
      {"non-minimal length", Bytes("\x30\x81\x04\x04\x00\x04\x00", 7)},
      {"length beyond input", Bytes("\x30\x84\xff\xff\xff\xff", 6)},
  };
  // The hex dump in the failure message shows the exact bytes that were accepted.
  for (const auto& [name, in] : bad) EXPECT_FALSE(decodeSignedKey(in).ok()) << name << " " << hexEncode(in);
}

}  // namespace
}  // namespace lk::p2p
