#pragma once
// TLS 1.3 for QUIC (RFC 9001) through GnuTLS's QUIC hooks: handshake bytes go
// out and come in per encryption level as CRYPTO frame data, secrets are handed
// to the connection, and the transport parameters travel in extension 0x39.
// ALPN and the check of the peer's certificate are the caller's parameters.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/crypto.h"

typedef struct gnutls_session_int* gnutls_session_t;
typedef struct gnutls_certificate_credentials_st* gnutls_certificate_credentials_t;

namespace lk::quic {

enum class EncLevel : std::uint8_t { Initial = 0, Handshake = 1, App = 2 };

// A certificate and key (or none) shared by any number of sessions.
class TlsCredentials {
 public:
  ~TlsCredentials();
  // From PEM text; an empty certificate gives credentials without one (a client
  // that shows none).
  static std::shared_ptr<TlsCredentials> FromPem(const std::string& certPem, const std::string& keyPem,
                                                 std::string* err);
  // A fresh ECDSA P-256 key with a self-signed certificate for commonName.
  static std::shared_ptr<TlsCredentials> SelfSigned(const std::string& commonName, std::string* err);
  gnutls_certificate_credentials_t Get() const { return creds_; }
  // DER of the own certificate (empty without one).
  const std::vector<std::uint8_t>& CertDer() const { return certDer_; }

 private:
  gnutls_certificate_credentials_t creds_ = nullptr;
  std::vector<std::uint8_t> certDer_;
};

// Decides on the peer's certificate chain (DER, leaf first). True accepts.
using PeerCertificateCheck = std::function<bool(const std::vector<std::vector<std::uint8_t>>& chain)>;

struct TlsConfig {
  std::vector<std::string> alpn;  // offered (client) or accepted (server), in preference order
  std::string serverName;         // SNI of a client; also the name checked by the default check
  std::shared_ptr<TlsCredentials> credentials;
  // Null: a client checks the server against the system's trust store and
  // serverName; a server asks for no client certificate.
  PeerCertificateCheck verifyPeer;
  bool requireClientCertificate = false;  // server: a client without one is refused
};

class TlsSession {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void OnTlsSecrets(EncLevel level, CipherSuite suite, const std::uint8_t* readSecret,
                              const std::uint8_t* writeSecret, std::size_t len) = 0;
    virtual void OnTlsData(EncLevel level, const std::uint8_t* data, std::size_t len) = 0;
  };

  TlsSession() = default;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  bool Init(bool isClient, const TlsConfig& cfg, std::vector<std::uint8_t> localParams, Sink* sink, std::string* err);
  // Client: produces the ClientHello. Returns 0, or a TLS alert (> 0) / -1 on failure.
  int Start();
  // Feeds handshake bytes received at a level and advances the handshake.
  // Returns 0 while fine; on failure the alert to report (0x100 + it is the
  // QUIC error code), with ErrorText() set.
  int Provide(EncLevel level, const std::uint8_t* data, std::size_t len);
  bool Complete() const { return complete_; }
  bool HavePeerParams() const { return havePeerParams_; }
  const std::vector<std::uint8_t>& PeerParams() const { return peerParams_; }
  std::string Alpn() const;
  std::vector<std::vector<std::uint8_t>> PeerCertificates() const;
  const std::string& ErrorText() const { return errText_; }

 private:
  friend struct TlsCallbacks;
  int Advance();
  gnutls_session_t s_ = nullptr;
  Sink* sink_ = nullptr;
  bool isClient_ = false;
  bool complete_ = false;
  bool havePeerParams_ = false;
  int alert_ = 0;
  std::vector<std::uint8_t> localParams_;
  std::vector<std::uint8_t> peerParams_;
  PeerCertificateCheck verify_;
  std::string errText_;
  std::shared_ptr<TlsCredentials> creds_;
};

}  // namespace lk::quic
