/*
 * Implements the QUIC transport and its connection wrapper. NewTransport derives the node's TLS
 * identity from its key. Listen opens the single endpoint that later serves both Accept and Dial.
 * Each engine connection passes through wrap, which proves the peer's key and records the
 * connection in a registry. The window-increase hooks that settingsFor installs consult that
 * registry. TransportConn forwards streams and datagrams to the engine and waits in short steps so
 * a context can end a datagram wait. Free helpers convert between socket addresses, QUIC
 * multiaddrs and dialable "host:port" text.
 */
#include "p2p/quic_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "p2p/tls_cert.h"
#include "quic/address.h"
#include "quic/connection.h"
#include "quic/endpoint.h"
#include "quic/tls.h"

namespace lk::p2p {

Error quicError(const quic::QuicError& e) {
  // An engine-supplied message always wins; only a bare error kind is mapped to fixed text, and
  // kinds without a case are reported by their number.
  if (!e.message.empty()) return Error::New(e.message);
  switch (e.kind) {
    case quic::QuicError::Kind::Timeout: return Error::New("deadline exceeded");
    case quic::QuicError::Kind::Eof: return Error::New("EOF");
    case quic::QuicError::Kind::StreamReset: return Error::New("stream reset");
    case quic::QuicError::Kind::Canceled: return Error::New("context canceled");
    case quic::QuicError::Kind::Closed: return Error::New("connection closed");
    default: return Error::New("QUIC error " + std::to_string(static_cast<int>(e.kind)));
  }
}

TransportConn::TransportConn(std::shared_ptr<quic::Connection> c, std::shared_ptr<QuicTransport> t, PeerID remote,
                             PublicKey remoteKey, Multiaddr local, Multiaddr remoteAddr)
    : c_(std::move(c)),
      t_(std::move(t)),
      remote_(std::move(remote)),
      remoteKey_(std::move(remoteKey)),
      local_(std::move(local)),
      remoteAddr_(std::move(remoteAddr)) {}

TransportConn::~TransportConn() {
  // Only a wrapped connection was registered; erasing it here makes later window-increase requests
  // for this engine connection be refused.
  if (registered_) t_->unregisterConn(*c_);
}

std::string TransportConn::ID() const { return local_.toString() + "->" + remoteAddr_.toString(); }

Result<std::shared_ptr<quic::Stream>> TransportConn::OpenStream(const ContextPtr& ctx) {
  quic::QuicError err;
  auto s = c_->OpenStream(ctx, &err);
  if (!s) return quicError(err);
  return s;
}

Result<std::shared_ptr<quic::Stream>> TransportConn::AcceptStream(const ContextPtr& ctx) {
  quic::QuicError err;
  auto s = c_->AcceptStream(ctx, &err);
  if (!s) return quicError(err);
  return s;
}

namespace {
const Error& errNoDatagrams() {
  static const Error e = Error::Marker("datagrams not supported");
  return e;
}
// The engine's datagram sends wait with a deadline only: they wait in steps of
// at most 100 ms, so that the caller's context can end the wait.
quic::Time datagramWaitStep(const ContextPtr& ctx) {
  // Worked example: a context deadline 30 ms away makes the step end at that deadline, while one
  // 500 ms away (or none) gives now + 100 ms.
  auto step = quic::Time(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  if (ctx && ctx->deadline() && *ctx->deadline() < step) step = *ctx->deadline();
  return step;
}
}  // namespace

Error TransportConn::SendDatagram(const ContextPtr& ctx, ByteView payload) {
  if (!t_->DatagramsSupported()) return errNoDatagrams();
  // A Timeout from the engine only means this step ended, so the loop rechecks the context and
  // tries again; with a null context it repeats until the datagram is queued or another error
  // occurs.
  for (;;) {
    if (ctx && ctx->done()) return ctx->err();
    quic::QuicError e = c_->SendDatagram(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                                         datagramWaitStep(ctx));
    if (!e) return {};
    if (e.kind != quic::QuicError::Kind::Timeout) return quicError(e);
  }
}

Error TransportConn::SendDatagrams(const ContextPtr& ctx, const ByteView* payloads, std::size_t n, std::size_t* sent) {
  *sent = 0;
  // An empty batch succeeds even when datagrams are unsupported.
  if (!t_->DatagramsSupported()) return n ? errNoDatagrams() : Error();
  while (*sent < n) {
    if (ctx && ctx->done()) return ctx->err();
    std::size_t queued = 0;
    quic::QuicError e = c_->SendDatagrams(payloads + *sent, n - *sent, datagramWaitStep(ctx), &queued);
    *sent += queued;
    if (e && e.kind != quic::QuicError::Kind::Timeout) return quicError(e);
  }
  return {};
}

Error TransportConn::TrySendDatagrams(const ByteView* payloads, std::size_t n, std::size_t* sent) {
  *sent = 0;
  if (!t_->DatagramsSupported()) return n ? errNoDatagrams() : Error();
  // A deadline already passed: what does not fit now is left to the caller.
  quic::QuicError e = c_->SendDatagrams(payloads, n, quic::Time{}, sent);
  // A Timeout here just means not everything fit; *sent already holds how many were queued, and
  // that is reported as success.
  if (e && e.kind != quic::QuicError::Kind::Timeout) return quicError(e);
  return {};
}

Result<Bytes> TransportConn::ReceiveDatagram(const ContextPtr& ctx) {
  std::vector<Bytes> one;
  // A successful result holds at least one datagram, so front() is valid.
  auto n = ReceiveDatagrams(ctx, one, 1);
  if (!n.ok()) return n.error();
  return std::move(one.front());
}

Result<std::size_t> TransportConn::ReceiveDatagrams(const ContextPtr& ctx, std::vector<Bytes>& out, std::size_t max) {
  if (!t_->DatagramsSupported()) return errNoDatagrams();
  if (max == 0) return std::size_t{0};
  quic::QuicError err;
  std::vector<std::vector<std::uint8_t>> got;
  // A null context becomes the background context, so the engine waits without an end.
  std::size_t n = c_->ReceiveDatagrams(ctx ? ctx : Context::background(), &got, max, &err);
  if (n == 0) {
    // Canceled is returned as the context's own error only when that context has really ended;
    // otherwise the engine's error text is used.
    if (err.kind == quic::QuicError::Kind::Canceled && ctx && ctx->done()) return ctx->err();
    return quicError(err);
  }
  // Results are appended, so anything the caller already had in out stays.
  for (const auto& d : got) out.emplace_back(d.begin(), d.end());
  return n;
}

Error TransportConn::SetDatagramReadDeadline(MonoTime) {
  if (!t_->DatagramsSupported()) return errNoDatagrams();
  return {};
}

// Reports 0 when datagrams are off, as a hint that callers must not send.
std::size_t TransportConn::MaxDatagramSize() const { return t_->DatagramsSupported() ? kQuicMaxDatagramSize : 0; }

void TransportConn::AttachDatagramReader() { c_->AttachDatagramReader(); }

void TransportConn::DetachDatagramReader() { c_->DetachDatagramReader(); }

void TransportConn::Close() { CloseWithError(0, ""); }

void TransportConn::CloseWithError(std::uint64_t code, const std::string& reason) {
  // The flag is set before the engine close, so IsClosed turns true at once.
  closed_ = true;
  c_->CloseWithError(code, reason);
}

// Also true once the engine has recorded an error, for example after the peer closed.
bool TransportConn::IsClosed() const { return closed_ || static_cast<bool>(c_->Err()); }

TransportOption WithDatagrams() {
  return [](QuicTransport& t) -> Error {
    // Only the request is set here; NewTransport turns on support after all options have run.
    t.enableDatagrams_ = true;
    return {};
  };
}

Result<std::shared_ptr<QuicTransport>> NewTransport(const PrivateKey& key, ByteView psk,
                                                   const std::vector<TransportOption>& opts) {
  // A pre-shared key is refused before the key itself is checked.
  if (!psk.empty()) return Error::New("QUIC doesn't support private networks yet");
  if (!key.valid()) return Error::New("no private key");
  auto t = std::shared_ptr<QuicTransport>(new QuicTransport);
  t->key_ = key;
  t->self_ = PeerID::fromPublicKey(key.publicKey());
  // The certificate is generated from the node's key and the current time, then loaded as engine
  // credentials.
  auto id = makeTlsIdentity(key, std::chrono::system_clock::now());
  if (!id.ok()) return id.error();
  std::string err;
  t->creds_ = quic::TlsCredentials::FromPem(id->certPem, id->keyPem, &err);
  if (!t->creds_) return Error::New("TLS credentials: " + err);
  // The first failing option aborts construction and the transport is dropped.
  for (const auto& o : opts)
    if (Error e = o(*t)) return e;
  if (t->enableDatagrams_) t->datagramsSupported_ = true;
  return t;
}

QuicTransport::~QuicTransport() { Close(); }

quic::Settings QuicTransport::settingsFor(
    bool server, std::function<bool(const std::vector<std::vector<std::uint8_t>>&)> check) const {
  // Starts from the settings Listen stored, so a Dial made before Listen would get default engine
  // settings.
  quic::Settings s = base_;
  // Every connection enables datagrams at the QUIC level regardless of the transport switch;
  // TransportConn gates use on datagramsSupported_.
  s.enableDatagrams = true;  // offered at the QUIC level on every connection
  // but kept only for a reader: a peer gets no datagram parked where nobody reads.
  s.datagramsNeedReader = true;
  s.tls.alpn = {std::string(kLibp2pAlpn)};
  s.tls.serverName.clear();  // no SNI
  s.tls.credentials = creds_;
  s.tls.verifyPeer = std::move(check);
  // Only the listening side demands a client certificate, which lets each side check the other's
  // key.
  s.tls.requireClientCertificate = server;
  // A weak pointer keeps settings held by the endpoint from keeping the transport alive; once the
  // transport is gone, both hooks refuse.
  std::weak_ptr<const QuicTransport> self = weak_from_this();
  if (server) {
    s.allowConnectionWindowIncrease = [self](quic::Connection& c, std::uint64_t bytes) {
      auto t = self.lock();
      return t && t->allowListenerWindowIncrease(c, bytes);
    };
  } else {
    s.allowConnectionWindowIncrease = [self](quic::Connection& c, std::uint64_t bytes) {
      auto t = self.lock();
      return t && t->allowWindowIncrease(c, bytes);
    };
  }
  return s;
}

// The byte count is ignored; registration alone decides.
bool QuicTransport::allowWindowIncrease(const quic::Connection& c, std::uint64_t) const {
  std::lock_guard<std::mutex> l(regMu_);
  return registered_.count(&c) > 0;
}

bool QuicTransport::allowListenerWindowIncrease(const quic::Connection& c, std::uint64_t bytes) const {
  {
    std::lock_guard<std::mutex> l(regMu_);
    auto it = registered_.find(&c);
    if (it == registered_.end() || it->second != kLibp2pAlpn) return false;
  }
  return allowWindowIncrease(c, bytes);
}

void QuicTransport::registerConn(const quic::Connection& c, std::string alpn) {
  std::lock_guard<std::mutex> l(regMu_);
  // Registering the same connection again only replaces its ALPN.
  registered_[&c] = std::move(alpn);
}

void QuicTransport::unregisterConn(const quic::Connection& c) {
  std::lock_guard<std::mutex> l(regMu_);
  registered_.erase(&c);
}

namespace {
std::vector<Bytes> toBytes(const std::vector<std::vector<std::uint8_t>>& chain) {
  std::vector<Bytes> out;
  for (const auto& c : chain) out.emplace_back(c.begin(), c.end());
  return out;
}
}  // namespace

Error QuicTransport::Listen(const std::string& ip, int port, const quic::Settings& base) {
  // A second Listen is refused. Dial and Accept need ep_, so Listen must come first.
  if (ep_) return Error::New("transport already listening");
  base_ = base;
  listenIP_ = ip;
  std::string err;
  ep_ = quic::Endpoint::Open(ip + ":" + std::to_string(port), &err);
  if (!ep_) return Error::New(err);
  ep_->Listen(settingsFor(true, [](const std::vector<std::vector<std::uint8_t>>& chain) {
    // The listener checks only that the chain is valid; the peer's identity is taken from the
    // certificates later, in wrap.
    return verifyTlsChain(toBytes(chain), std::chrono::system_clock::now()).ok();
  }));
  return {};
}

std::uint16_t QuicTransport::LocalPort() const { return ep_ ? ep_->LocalPort() : 0; }

Result<TransportConnPtr> QuicTransport::wrap(std::shared_ptr<quic::Connection> c) {
  // The chain is verified again to recover the peer's public key; a failure closes the engine
  // connection before it is handed out.
  auto pub = verifyTlsChain(toBytes(c->PeerCertificates()), std::chrono::system_clock::now());
  if (!pub.ok()) {
    c->CloseWithError(0, "bad peer certificate");
    return pub.error();
  }
  Multiaddr local = quicMultiaddr(ep_->LocalAddr());
  Multiaddr remote = quicMultiaddr(c->RemoteAddr());
  std::string alpn = c->Alpn();
  auto tc = std::make_shared<TransportConn>(c, shared_from_this(), PeerID::fromPublicKey(*pub), *pub,
                                            std::move(local), std::move(remote));
  // Registration happens only after the wrapper exists, so until then the window hooks refuse
  // increases.
  registerConn(*c, std::move(alpn));
  tc->registered_ = true;
  return tc;
}

Result<TransportConnPtr> QuicTransport::Dial(const ContextPtr& ctx, const std::string& hostPort,
                                             const PeerID& expected) {
  if (closed_ || !ep_) return Error::New("transport closed");
  // The reason is shared between the check, which is copied into the settings, and this function;
  // if the check explains a rejection, that text is returned instead of the engine's error.
  auto why = std::make_shared<std::string>();
  auto s = settingsFor(false, [expected, why](const std::vector<std::vector<std::uint8_t>>& chain) {
    auto pub = verifyTlsChain(toBytes(chain), std::chrono::system_clock::now());
    if (!pub.ok()) {
      *why = pub.error().message();
      return false;
    }
    // An empty expected ID accepts any peer whose chain is valid.
    if (!expected.empty() && !expected.matchesPublicKey(*pub)) {
      *why = "peer id mismatch: expected " + expected.toString() + ", but remote key matches " +
             PeerID::fromPublicKey(*pub).toString();
      return false;
    }
    return true;
  });
  quic::QuicError err;
  auto c = ep_->Dial(ctx, hostPort, s, &err);
  if (!c) {
    if (!why->empty()) return Error::New(*why);
    return quicError(err);
  }
  return wrap(std::move(c));
}

Result<TransportConnPtr> QuicTransport::Accept(const ContextPtr& ctx) {
  if (closed_ || !ep_) return Error::New("transport closed");
  for (;;) {
    quic::QuicError err;
    auto c = ep_->Accept(ctx, &err);
    if (!c) return quicError(err);
    auto tc = wrap(std::move(c));
    // A connection whose certificate fails in wrap is closed and skipped; only an endpoint error
    // ends the loop.
    if (tc.ok()) return tc;
  }
}

namespace {
constexpr std::size_t kProbeSize = 32;
}  // namespace

Error QuicTransport::SendProbe(const std::string& hostPort, int ttl) {
  if (closed_ || !ep_) return Error::New("transport closed");
  sockaddr_storage to{};
  std::string why;
  if (!quic::ParseAddr(hostPort, to, &why)) return Error::New(why);
  // The IP_TTL control message set below works only at the IPv4 level, so both the destination and
  // the socket must be IPv4.
  if (to.ss_family != AF_INET || ep_->LocalAddr().ss_family != AF_INET) return Error::New("probe: IPv4 only");
  std::uint8_t data[kProbeSize];
  RAND_bytes(data, sizeof data);
  data[0] &= 0x3f;  // neither long header nor fixed bit: not a QUIC packet
  iovec iov{data, sizeof data};
  // The buffer is sized and aligned for exactly one int-sized control message.
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_name = &to;
  // The name length is that of sockaddr_in, which the IPv4 check above makes correct.
  m.msg_namelen = sizeof(sockaddr_in);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctrl;
  m.msg_controllen = sizeof ctrl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_TTL;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
  // With MSG_DONTWAIT, a full socket buffer fails with errno instead of blocking the caller.
  if (::sendmsg(ep_->Fd(), &m, MSG_DONTWAIT) < 0) return Error::Errno(errno, "probe");
  return {};
}

void QuicTransport::Close() {
  // The exchange makes Close run once; the destructor calls it again harmlessly.
  if (closed_.exchange(true)) return;
  if (ep_) ep_->Close();
}

Multiaddr quicMultiaddr(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  std::string text;
  if (a.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    text = "/ip4/" + std::string(buf) + "/udp/" + std::to_string(ntohs(s->sin_port)) + "/quic-v1";
  } else {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    text = "/ip6/" + std::string(buf) + "/udp/" + std::to_string(ntohs(s->sin6_port)) + "/quic-v1";
  }
  auto m = Multiaddr::parse(text);
  // A text that fails to parse yields an empty Multiaddr.
  return m.ok() ? *m : Multiaddr();
}

namespace {
// host/udp/PORT/<version>[/p2p/ID], the version component's code when the
// shape fits, else 0.
std::uint32_t quicVersionCode(const Multiaddr& a) {
  auto cs = a.components();
  // /ip4/H/udp/P/quic-v1 has three components; adding /p2p/ID makes four. Every other length is
  // rejected.
  if (cs.size() < 3 || cs.size() > 4) return 0;
  std::uint32_t c0 = cs[0].code;
  if (c0 != proto::IP4 && c0 != proto::IP6 && c0 != proto::DNS4 && c0 != proto::DNS6 && c0 != proto::DNS)
    return 0;
  if (cs[1].code != proto::UDP || (cs.size() == 4 && cs[3].code != proto::P2P)) return 0;
  return cs[2].code;
}
}  // namespace

bool isQuicAddr(const Multiaddr& a) { return quicVersionCode(a) == proto::QUICV1; }

bool isOtherQuicVersionAddr(const Multiaddr& a) { return quicVersionCode(a) == proto::QUIC; }

Result<DialTarget> quicDialTarget(const Multiaddr& a) {
  // Checked first, so a draft-version address gets its specific error instead of "not a QUIC
  // address".
  if (isOtherQuicVersionAddr(a)) return Error::New("unknown QUIC version");
  if (!isQuicAddr(a)) return Error::New("not a QUIC address: " + a.toString());
  auto cs = a.components();
  DialTarget t;
  if (cs.size() == 4) {
    auto p = PeerID::fromBytes(cs[3].value);
    if (!p.ok()) return p.error();
    t.peer = *p;
  }
  std::string host = cs[0].valueText();
  // cs[1] is the udp component, and its value text is the port.
  std::string port = cs[1].valueText();
  if (cs[0].code == proto::IP6) {
    // IPv6 literals are bracketed so the port separator stays unambiguous.
    t.hostPort = "[" + host + "]:" + port;
    return t;
  }
  if (cs[0].code != proto::IP4) {
    // Only DNS6 is refused; DNS4 and plain DNS names are resolved as IPv4 only.
    if (cs[0].code == proto::DNS6) return Error::New("IPv6 names are not dialled: " + a.toString());
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // getaddrinfo blocks the calling thread, and only the first result is used.
    if (rc != 0 || !res) return Error::New("resolve " + host + ": " + gai_strerror(rc));
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
    // The list is freed after its first address has been copied into buf.
    freeaddrinfo(res);
    host = buf;
  }
  t.hostPort = host + ":" + port;
  return t;
}

}  // namespace lk::p2p
