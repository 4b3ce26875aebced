/*
 * Runs a QUIC handshake on GnuTLS with no record layer: handshake bytes come in through Provide,
 * outgoing ones leave through the Read callback to the Sink, and each level's secrets go to
 * Sink::OnTlsSecrets. TlsCredentials owns the certificate credentials, loaded from PEM or
 * generated self-signed, and keeps the DER of its own certificate. TlsSession::Init must succeed
 * before Start or Provide; it registers the static TlsCallbacks, which find their TlsSession
 * through the session pointer. Advance drives gnutls_handshake and turns fatal errors into a TLS
 * alert number for the caller.
 */
#include "quic/tls.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace lk::quic {

namespace {
constexpr int kTransportParamsExt = 0x39;
// Only TLS 1.3 with exactly the three AEAD ciphers that Secret can map, and with middlebox
// compatibility mode off.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";

// Every level other than Initial and Handshake maps to App.
EncLevel Level(gnutls_record_encryption_level_t l) {
  switch (l) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return EncLevel::Initial;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return EncLevel::Handshake;
    default: return EncLevel::App;
  }
}
gnutls_record_encryption_level_t GnuLevel(EncLevel l) {
  switch (l) {
    case EncLevel::Initial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case EncLevel::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    default: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
}
}  // namespace

TlsCredentials::~TlsCredentials() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

std::shared_ptr<TlsCredentials> TlsCredentials::FromPem(const std::string& certPem, const std::string& keyPem,
                                                        std::string* err) {
  auto c = std::shared_ptr<TlsCredentials>(new TlsCredentials);
  // A failed allocation returns null, with err filled in only when the caller gave one.
  if (gnutls_certificate_allocate_credentials(&c->creds_) < 0) {
    if (err) *err = "cannot allocate TLS credentials";
    return nullptr;
  }
  // An empty certificate PEM gives credentials with no certificate, which is what Init builds when
  // none is configured; keyPem is not looked at then.
  if (certPem.empty()) return c;
  gnutls_datum_t cd{reinterpret_cast<unsigned char*>(const_cast<char*>(certPem.data())),
                    static_cast<unsigned>(certPem.size())};
  gnutls_datum_t kd{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                    static_cast<unsigned>(keyPem.size())};
  int rc = gnutls_certificate_set_x509_key_mem(c->creds_, &cd, &kd, GNUTLS_X509_FMT_PEM);
  if (rc < 0) {
    if (err) *err = std::string("loading certificate: ") + gnutls_strerror(rc);
    return nullptr;
  }
  gnutls_x509_crt_t crt;
  // The DER copy is kept when possible: if parsing or export fails, certDer_ stays empty but the
  // credentials are still returned.
  if (gnutls_x509_crt_init(&crt) == 0) {
    if (gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_PEM) == 0) {
      gnutls_datum_t der{};
      if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) == 0) {
        c->certDer_.assign(der.data, der.data + der.size);
        gnutls_free(der.data);
      }
    }
    gnutls_x509_crt_deinit(crt);
  }
  return c;
}

std::shared_ptr<TlsCredentials> TlsCredentials::SelfSigned(const std::string& commonName, std::string* err) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  std::string certPem, keyPem;
  bool ok = false;
  do {
    if (gnutls_x509_privkey_init(&key) < 0) break;
    if (gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0) break;
    if (gnutls_x509_crt_init(&crt) < 0) break;
    std::uint8_t serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial positive when it is read as a signed DER integer.
    serial[0] &= 0x7f;
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    std::time_t now = std::time(nullptr);
    // Valid from an hour back, so that a peer whose clock runs slightly behind still accepts it,
    // and for a year after that.
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 3600L * 24 * 365);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                  static_cast<unsigned>(commonName.size()));
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, commonName.data(),
                                         static_cast<unsigned>(commonName.size()), GNUTLS_FSAN_SET);
    gnutls_x509_crt_set_key(crt, key);
    // Signed with its own key and as its own issuer, so the certificate is self-signed.
    if (gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) < 0) break;
    gnutls_datum_t d{};
    if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d) < 0) break;
    certPem.assign(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    if (gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &d) < 0) break;
    keyPem.assign(reinterpret_cast<char*>(d.data), d.size);
    gnutls_free(d.data);
    ok = true;
  } while (false);
  // Both handles start null, so only those that were created get freed, on success and on every
  // break.
  if (crt) gnutls_x509_crt_deinit(crt);
  if (key) gnutls_x509_privkey_deinit(key);
  if (!ok) {
    if (err) *err = "cannot create a self-signed certificate";
    return nullptr;
  }
  // Going through PEM builds the result the same way as loaded credentials, certDer_ included.
  return FromPem(certPem, keyPem, err);
}

struct TlsCallbacks {
  // The pointer was stored with gnutls_session_set_ptr in Init, so the callbacks only work after
  // Init.
  static TlsSession* Self(gnutls_session_t s) { return static_cast<TlsSession*>(gnutls_session_get_ptr(s)); }

  static int Secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* rd, const void* wr,
                    std::size_t len) {
    TlsSession* t = Self(s);
    if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY) return 0;  // no 0-RTT
    CipherSuite suite;
    switch (gnutls_cipher_get(s)) {
      case GNUTLS_CIPHER_AES_128_GCM: suite = CipherSuite::Aes128Gcm; break;
      case GNUTLS_CIPHER_AES_256_GCM: suite = CipherSuite::Aes256Gcm; break;
      case GNUTLS_CIPHER_CHACHA20_POLY1305: suite = CipherSuite::ChaCha20Poly1305; break;
      // Any other cipher makes the callback report an error to GnuTLS, so the handshake does not
      // go on.
      default: return -1;
    }
    t->sink_->OnTlsSecrets(Level(level), suite, static_cast<const std::uint8_t*>(rd),
                           static_cast<const std::uint8_t*>(wr), len);
    return 0;
  }

  static int Read(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_handshake_description_t,
                  const void* data, std::size_t len) {
    // Outgoing handshake bytes for that level; the sink has to carry them to the peer itself.
    Self(s)->sink_->OnTlsData(Level(level), static_cast<const std::uint8_t*>(data), len);
    return 0;
  }

  static int Alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                   gnutls_alert_description_t desc) {
    TlsSession* t = Self(s);
    // Only the first alert is kept; Advance and Provide return it in place of their own codes.
    if (!t->alert_) t->alert_ = static_cast<int>(desc);
    return 0;
  }

  static int ExtSend(gnutls_session_t s, gnutls_buffer_t buf) {
    TlsSession* t = Self(s);
    int rc = gnutls_buffer_append_data(buf, t->localParams_.data(), t->localParams_.size());
    // On success the callback returns the number of bytes it appended, which is the extension's
    // length.
    return rc < 0 ? rc : static_cast<int>(t->localParams_.size());
  }

  static int ExtRecv(gnutls_session_t s, const unsigned char* data, std::size_t len) {
    TlsSession* t = Self(s);
    // A repeated extension replaces the earlier parameters.
    t->peerParams_.assign(data, data + len);
    t->havePeerParams_ = true;
    return 0;
  }

  static int Verify(gnutls_session_t s) {
    TlsSession* t = Self(s);
    auto chain = t->PeerCertificates();
    if (chain.empty()) {
      if (!t->isClient_) return 0;  // a server that requires one has said so to GnuTLS
      t->errText_ = "peer presented no certificate";
      return -1;
    }
    // The user's verifier sees the chain in DER form; when it rejects, errText_ explains why and
    // Advance keeps that text.
    if (!t->verify_(chain)) {
      t->errText_ = "peer certificate rejected";
      return -1;
    }
    return 0;
  }

  // Pull always reports EAGAIN, so gnutls_handshake never waits on a socket; input arrives only
  // through gnutls_handshake_write.
  static ssize_t Pull(gnutls_transport_ptr_t, void*, std::size_t) {
    errno = EAGAIN;
    return -1;
  }
  // Push claims every byte as written and drops it, since output leaves through the Read callback.
  static ssize_t Push(gnutls_transport_ptr_t, const void*, std::size_t len) { return static_cast<ssize_t>(len); }
};

TlsSession::~TlsSession() {
  if (s_) gnutls_deinit(s_);
}

bool TlsSession::Init(bool isClient, const TlsConfig& cfg, std::vector<std::uint8_t> localParams, Sink* sink,
                      std::string* err) {
  isClient_ = isClient;
  sink_ = sink;
  localParams_ = std::move(localParams);
  verify_ = cfg.verifyPeer;
  creds_ = cfg.credentials;
  auto fail = [&](const char* what, int rc) {
    if (err) *err = std::string(what) + ": " + gnutls_strerror(rc);
    return false;
  };
  int rc = gnutls_init(&s_, (isClient ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA |
                                (isClient ? 0 : GNUTLS_NO_TICKETS));
  if (rc < 0) return fail("TLS init", rc);
  gnutls_session_set_ptr(s_, this);
  if ((rc = gnutls_priority_set_direct(s_, kPriority, nullptr)) < 0) return fail("TLS priority", rc);
  // Without configured credentials, an empty set is made so that gnutls_credentials_set still has
  // one.
  if (!creds_) {
    creds_ = TlsCredentials::FromPem("", "", err);
    if (!creds_) return false;
  }
  if ((rc = gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, creds_->Get())) < 0) return fail("TLS credentials", rc);
  if (isClient && !cfg.serverName.empty())
    gnutls_server_name_set(s_, GNUTLS_NAME_DNS, cfg.serverName.data(), cfg.serverName.size());
  // A custom verifier replaces the built-in checks; a client without one checks against the system
  // trust store, and checks the host name only when serverName is set.
  if (verify_) {
    gnutls_session_set_verify_function(s_, &TlsCallbacks::Verify);
  } else if (isClient) {
    gnutls_certificate_set_x509_system_trust(creds_->Get());
    gnutls_session_set_verify_cert(s_, cfg.serverName.empty() ? nullptr : cfg.serverName.c_str(), 0);
  }
  // REQUIRE makes GnuTLS fail when the client sends no certificate; REQUEST lets Verify accept an
  // empty chain on the server side.
  if (!isClient && (verify_ || cfg.requireClientCertificate))
    gnutls_certificate_server_set_request(s_, cfg.requireClientCertificate ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
  if (!cfg.alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : cfg.alpn)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    // MANDATORY makes the handshake fail when no protocol is shared; Advance reports that as
    // no_application_protocol.
    if ((rc = gnutls_alpn_set_protocols(s_, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY)) < 0)
      return fail("TLS ALPN", rc);
  }
  gnutls_handshake_set_secret_function(s_, &TlsCallbacks::Secret);
  gnutls_handshake_set_read_function(s_, &TlsCallbacks::Read);
  gnutls_alert_set_read_function(s_, &TlsCallbacks::Alert);
  // The parameters go in the ClientHello and the EncryptedExtensions; ExtSend writes localParams_
  // and ExtRecv records the peer's.
  rc = gnutls_session_ext_register(s_, "quic_transport_parameters", kTransportParamsExt, GNUTLS_EXT_TLS,
                                   &TlsCallbacks::ExtRecv, &TlsCallbacks::ExtSend, nullptr, nullptr, nullptr,
                                   GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (rc < 0) return fail("TLS extension", rc);
  gnutls_transport_set_pull_function(s_, &TlsCallbacks::Pull);
  gnutls_transport_set_push_function(s_, &TlsCallbacks::Push);
  gnutls_transport_set_ptr(s_, this);
  return true;
}

int TlsSession::Advance() {
  // Once the handshake is complete, further calls do nothing and report success.
  if (complete_) return 0;
  int rc = gnutls_handshake(s_);
  if (rc == 0) {
    complete_ = true;
    // GnuTLS finishes without the extension, so its absence has to be checked here after
    // completion.
    if (!havePeerParams_) {
      errText_ = "peer sent no QUIC transport parameters";
      return 109;  // missing_extension
    }
    return 0;
  }
  // Zero here means "waiting for more handshake data" and not an error.
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return 0;
  if (gnutls_error_is_fatal(rc) == 0) return 0;
  // Text already set by Verify is kept, since it is more specific.
  if (errText_.empty()) errText_ = std::string("TLS handshake: ") + gnutls_strerror(rc);
  // The order is: a received alert, then ALPN failure, then certificate errors, and
  // handshake_failure for anything else.
  if (alert_) return alert_;
  if (rc == GNUTLS_E_NO_APPLICATION_PROTOCOL) return GNUTLS_A_NO_APPLICATION_PROTOCOL;
  if (rc == GNUTLS_E_CERTIFICATE_ERROR || rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) return GNUTLS_A_BAD_CERTIFICATE;
  return GNUTLS_A_HANDSHAKE_FAILURE;
}

int TlsSession::Start() { return Advance(); }

int TlsSession::Provide(EncLevel level, const std::uint8_t* data, std::size_t len) {
  if (complete_) return 0;  // post-handshake messages (tickets) are not used
  int rc = gnutls_handshake_write(s_, GnuLevel(level), data, len);
  if (rc < 0) {
    errText_ = std::string("TLS handshake: ") + gnutls_strerror(rc);
    // A write error gives the alert received so far, or unexpected_message when there was none.
    return alert_ ? alert_ : GNUTLS_A_UNEXPECTED_MESSAGE;
  }
  return Advance();
}

std::string TlsSession::Alpn() const {
  gnutls_datum_t p{};
  // Returns an empty string when no protocol was negotiated.
  if (gnutls_alpn_get_selected_protocol(s_, &p) < 0) return {};
  return std::string(reinterpret_cast<char*>(p.data), p.size);
}

std::vector<std::vector<std::uint8_t>> TlsSession::PeerCertificates() const {
  std::vector<std::vector<std::uint8_t>> out;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s_, &n);
  // A null list (no peer certificates) gives an empty result.
  for (unsigned i = 0; certs && i < n; i++) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

}  // namespace lk::quic
