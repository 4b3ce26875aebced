#pragma once
// libp2p TLS ("/tls/1.0.0") over a byte stream: TLS 1.3 through GnuTLS with
// the same certificates as QUIC (the peer proves its ID with the libp2p
// extension; the server requires a client certificate; no SNI). The result
// is a RawStream of TLS records; one reader and one writer may use it at once.
#include "p2p/noise.h"

namespace lk::p2p {

Result<SecureResult> secureTls(RawStreamPtr under, Bytes pending, const PrivateKey& hostKey, bool initiator,
                               const PeerID& expected);

}  // namespace lk::p2p
