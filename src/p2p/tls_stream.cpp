/*
 * Runs a TLS 1.3 handshake with GnuTLS over an existing RawStream and returns the encrypted stream
 * with the verified peer key. secureTls makes a fresh certificate and sets up a session whose
 * transport callbacks, pushFn and pullFn, go through a shared TlsIO. It also installs verifyFn,
 * which checks the peer certificate during the handshake and leaves either the peer key or a
 * reason in that TlsIO. After the handshake, TlsConn takes ownership of the session, the TlsIO and
 * the credentials; it maps Read and Write onto TLS records and passes close and deadline calls to
 * the underlying stream.
 */
#include "p2p/tls_stream.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>

#include "p2p/tls_cert.h"
#include "quic/tls.h"

namespace lk::p2p {
namespace {

// Starts from GnuTLS's defaults and removes every protocol version but TLS 1.3.
constexpr const char* kTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// Transport and verification state shared with GnuTLS's callbacks.
struct TlsIO {
  RawStreamPtr under;
  std::mutex pmu;
  // Bytes already read from the underlying stream before the handshake; pullFn hands these out
  // before reading more.
  Bytes pending;
  // An empty PeerID accepts any peer whose certificate verifies.
  PeerID expected;
  std::optional<PublicKey> remoteKey;
  // The reason verifyFn rejected the peer, reported in place of GnuTLS's generic error.
  std::string why;
};

// A non-null Error from Write fails the push with EIO; on success the whole buffer is reported as
// sent.
ssize_t pushFn(gnutls_transport_ptr_t p, const void* data, std::size_t len) {
  auto* io = static_cast<TlsIO*>(p);
  if (io->under->Write(static_cast<const std::uint8_t*>(data), len)) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(len);
}

ssize_t pullFn(gnutls_transport_ptr_t p, void* data, std::size_t len) {
  auto* io = static_cast<TlsIO*>(p);
  {
    std::lock_guard<std::mutex> l(io->pmu);
    if (!io->pending.empty()) {
      std::size_t n = std::min(len, io->pending.size());
      std::memcpy(data, io->pending.data(), n);
      io->pending.erase(0, n);
      return static_cast<ssize_t>(n);
    }
  }
  // pending is served under pmu; the underlying read runs outside the lock.
  auto n = io->under->Read(static_cast<std::uint8_t*>(data), len);
  if (!n.ok()) {
    // ETIMEDOUT marks a read deadline, so TlsConn::Read can tell it from other transport errors.
    errno = n.error().Is(errStreamDeadline()) ? ETIMEDOUT : EIO;
    return -1;
  }
  return static_cast<ssize_t>(*n);
}

// A non-zero return makes GnuTLS abort the handshake; the peer's certificates are passed in the
// order received and must be exactly one.
int verifyFn(gnutls_session_t s) {
  auto* io = static_cast<TlsIO*>(gnutls_session_get_ptr(s));
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  std::vector<Bytes> chain;
  for (unsigned i = 0; i < n; ++i) chain.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  auto pub = verifyTlsChain(chain, std::chrono::system_clock::now());
  if (!pub.ok()) {
    io->why = pub.error().message();
    return -1;
  }
  if (!io->expected.empty() && !io->expected.matchesPublicKey(*pub)) {
    io->why = "peer id mismatch: expected " + io->expected.toString() + ", but remote key matches " +
              PeerID::fromPublicKey(*pub).toString();
    return -1;
  }
  // The key is stored only after both checks, so secureTls can tell a verified peer from one that
  // sent no certificate.
  io->remoteKey = *pub;
  return 0;
}

class TlsConn : public RawStream {
 public:
  TlsConn(gnutls_session_t s, std::unique_ptr<TlsIO> io, std::shared_ptr<quic::TlsCredentials> creds)
      : s_(s), io_(std::move(io)), creds_(std::move(creds)) {}
  // The session is freed with the connection; creds_ is kept as a member so the credentials the
  // session uses stay alive as long as it does.
  ~TlsConn() override { gnutls_deinit(s_); }
  // rmu_ and wmu_ are separate locks, so one reader and one writer can run at once.
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    std::lock_guard<std::mutex> l(rmu_);
    for (;;) {
      ssize_t n = gnutls_record_recv(s_, buf, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      // An unclean close by the peer is reported as end of stream (0).
      if (n == GNUTLS_E_PREMATURE_TERMINATION) return std::size_t{0};
      // A pull error while receiving, with errno ETIMEDOUT, came from pullFn hitting a deadline
      // and is surfaced as the deadline error.
      if (n == GNUTLS_E_PULL_ERROR && gnutls_record_get_direction(s_) == 0 && errno == ETIMEDOUT)
        return errStreamDeadline();
      return Error::New(std::string("tls: ") + gnutls_strerror(static_cast<int>(n)));
    }
  }
  Error Write(const std::uint8_t* data, std::size_t len) override {
    std::lock_guard<std::mutex> l(wmu_);
    // gnutls_record_send may take fewer bytes than asked, so the loop advances until len reaches
    // 0.
    while (len > 0) {
      ssize_t n = gnutls_record_send(s_, data, len);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n < 0) return Error::New(std::string("tls: ") + gnutls_strerror(static_cast<int>(n)));
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return {};
  }
  Error CloseWrite() override {
    {
      std::lock_guard<std::mutex> l(wmu_);
      // Sends close_notify for our direction only, without waiting for the peer's.
      gnutls_bye(s_, GNUTLS_SHUT_WR);
    }
    return io_->under->CloseWrite();
  }
  void CloseRead() override { io_->under->CloseRead(); }
  void Reset() override { io_->under->Reset(); }
  void SetReadDeadline(MonoTime t) override { io_->under->SetReadDeadline(t); }
  void SetWriteDeadline(MonoTime t) override { io_->under->SetWriteDeadline(t); }

 private:
  gnutls_session_t s_;
  std::unique_ptr<TlsIO> io_;
  std::shared_ptr<quic::TlsCredentials> creds_;
  std::mutex rmu_, wmu_;
};

}  // namespace

Result<SecureResult> secureTls(RawStreamPtr under, Bytes pending, const PrivateKey& hostKey, bool initiator,
                               const PeerID& expected) {
  auto id = makeTlsIdentity(hostKey, std::chrono::system_clock::now());
  if (!id.ok()) return id.error();
  std::string err;
  auto creds = quic::TlsCredentials::FromPem(id->certPem, id->keyPem, &err);
  if (!creds) return Error::New("tls credentials: " + err);
  auto io = std::make_unique<TlsIO>();
  io->under = under;
  io->pending = std::move(pending);
  io->expected = expected;
  gnutls_session_t s = nullptr;
  if (gnutls_init(&s, initiator ? GNUTLS_CLIENT : GNUTLS_SERVER) < 0) return Error::New("tls: init failed");
  // Every failure after gnutls_init goes through fail, so the session is freed.
  auto fail = [&](const std::string& what) -> Error {
    gnutls_deinit(s);
    return Error::New("tls handshake: " + what);
  };
  if (gnutls_priority_set_direct(s, kTlsPriority, nullptr) < 0 ||
      gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds->Get()) < 0)
    return fail("setup failed");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kLibp2pAlpn.data())),
                      static_cast<unsigned>(kLibp2pAlpn.size())};
  gnutls_alpn_set_protocols(s, &alpn, 1, 0);
  // The server requires a client certificate, so verifyFn runs on both sides.
  if (!initiator) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_ptr(s, io.get());
  gnutls_session_set_verify_function(s, verifyFn);
  gnutls_transport_set_ptr(s, io.get());
  gnutls_transport_set_push_function(s, pushFn);
  gnutls_transport_set_pull_function(s, pullFn);
  int rc;
  // Non-fatal results such as again or interrupted are retried.
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc < 0) return fail(io->why.empty() ? gnutls_strerror(rc) : io->why);
  // A handshake that succeeds without a recorded key is refused, so every returned connection has
  // a verified peer.
  if (!io->remoteKey) return fail("peer presented no certificate");
  SecureResult out;
  out.remoteKey = *io->remoteKey;
  out.remote = PeerID::fromPublicKey(out.remoteKey);
  out.conn = std::make_shared<TlsConn>(s, std::move(io), std::move(creds));
  return out;
}

}  // namespace lk::p2p
