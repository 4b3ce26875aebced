#pragma once
// libp2p TLS certificates: a self-signed certificate on a fresh P-256 key that
// carries the host key in extension 1.3.6.1.4.1.53594.1.1 as
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// where publicKey is the host's PublicKey protobuf and signature is the host
// key's signature over "libp2p-tls-handshake:" || the certificate's SPKI DER.
// The peer's certificate proves its peer ID; nothing else about it matters.
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"

namespace lk::p2p {

inline constexpr std::string_view kTlsExtensionOID = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kTlsSignaturePrefix = "libp2p-tls-handshake:";
inline constexpr std::string_view kLibp2pAlpn = "libp2p";

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;  // the certificate's own key, never the host key
  Bytes certDer;
};

// A certificate for hostKey, valid from an hour before now for a year.
Result<TlsIdentity> makeTlsIdentity(const PrivateKey& hostKey, WallTime now);
// The same certificate with the libp2p extensions whose values `extensions`
// makes of the certificate's SPKI DER (none, one or several). Exposed for
// tests, which need certificates that no well-behaved host makes.
Result<TlsIdentity> makeTlsIdentityWith(WallTime now,
                                        const std::function<Result<std::vector<Bytes>>(ByteView spki)>& extensions);

// Checks a presented chain (DER, leaf first): exactly one certificate, valid
// at now, self-signed, with a valid libp2p extension. Returns the host key.
Result<PublicKey> verifyTlsChain(const std::vector<Bytes>& chain, WallTime now);

// The SignedKey DER, and its reading (exposed for tests and fuzzing).
Bytes encodeSignedKey(ByteView publicKey, ByteView signature);
struct SignedKey {
  Bytes publicKey;
  Bytes signature;
};
Result<SignedKey> decodeSignedKey(ByteView der);

}  // namespace lk::p2p
