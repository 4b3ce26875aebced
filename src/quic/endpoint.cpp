#include "quic/endpoint.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quic/connection.h"
#include "quic/context_wait.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace lk::quic {

namespace {
constexpr int kBatch = 32;
constexpr std::size_t kMaxBuffers = 16384;
constexpr std::size_t kAcceptBacklog = 256;
// Incoming handshakes in progress at once; further Initials are dropped (each
// connection has a thread, and a sender of Initials must not make more).
constexpr std::size_t kMaxHalfOpen = 256;
constexpr int kSocketBuffer = 32 << 20;

void SetBuffer(int fd, int opt, int forceOpt) {
  int cur = 0;
  socklen_t l = sizeof cur;
  if (getsockopt(fd, SOL_SOCKET, opt, &cur, &l) == 0 && cur >= kSocketBuffer) return;
  int want = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, forceOpt, &want, sizeof want) != 0) setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want);
}
}  // namespace

bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
  auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

std::string AddrString(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(s->sin_port));
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(&a);
  inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(s->sin6_port));
}

bool ParseAddr(const std::string& hp, sockaddr_storage& out, std::string* err) {
  std::memset(&out, 0, sizeof out);
  std::string host, port;
  if (!hp.empty() && hp[0] == '[') {
    auto e = hp.find(']');
    if (e == std::string::npos || e + 1 >= hp.size() || hp[e + 1] != ':') {
      if (err) *err = "bad address " + hp;
      return false;
    }
    host = hp.substr(1, e - 1);
    port = hp.substr(e + 2);
  } else {
    auto c = hp.rfind(':');
    if (c == std::string::npos) {
      if (err) *err = "bad address " + hp;
      return false;
    }
    host = hp.substr(0, c);
    port = hp.substr(c + 1);
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || p < 0 || p > 65535) {
    if (err) *err = "bad port in " + hp;
    return false;
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<std::uint16_t>(p));
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<std::uint16_t>(p));
    return true;
  }
  if (err) *err = "bad IP address " + host;
  return false;
}

std::shared_ptr<Endpoint> Endpoint::Open(const std::string& hostPort, std::string* err) {
  sockaddr_storage addr;
  if (!ParseAddr(hostPort, addr, err)) return nullptr;
  std::shared_ptr<Endpoint> ep(new Endpoint);
  ep->fd_ = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ep->fd_ < 0) {
    if (err) *err = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  if (addr.ss_family == AF_INET6) {
    int off = 0;
    setsockopt(ep->fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  socklen_t alen = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(ep->fd_, reinterpret_cast<sockaddr*>(&addr), alen) != 0) {
    if (err) *err = "bind " + hostPort + ": " + std::strerror(errno);
    return nullptr;
  }
  SetBuffer(ep->fd_, SO_RCVBUF, SO_RCVBUFFORCE);
  SetBuffer(ep->fd_, SO_SNDBUF, SO_SNDBUFFORCE);
  int pmtu = IP_PMTUDISC_DO;
  if (addr.ss_family == AF_INET) setsockopt(ep->fd_, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  else setsockopt(ep->fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  int seg = 0;
  socklen_t sl = sizeof seg;
  ep->gso_ = getsockopt(ep->fd_, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
  socklen_t ll = sizeof ep->local_;
  getsockname(ep->fd_, reinterpret_cast<sockaddr*>(&ep->local_), &ll);
  ep->port_ = ep->local_.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ep->local_)->sin_port)
                                              : ntohs(reinterpret_cast<sockaddr_in6*>(&ep->local_)->sin6_port);
  RAND_bytes(ep->resetKey_, sizeof ep->resetKey_);
  Endpoint* raw = ep.get();
  ep->rx_ = std::thread([raw] { raw->ReceiveLoop(); });
  return ep;
}

Endpoint::~Endpoint() {
  Close();
  std::lock_guard<std::mutex> l(poolMu_);
  for (RxPacket* p : pool_) delete p;
}

void Endpoint::Listen(const Settings& s) {
  std::lock_guard<std::mutex> l(mu_);
  listenSettings_ = std::make_unique<Settings>(s);
  listening_ = true;
}

void Endpoint::Close() {
  if (closed_.exchange(true)) {
    if (rx_.joinable() && rx_.get_id() != std::this_thread::get_id()) rx_.join();
    return;
  }
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    conns = conns_;
    listening_ = false;
    acceptQueue_.clear();
  }
  acceptCv_.notify_all();
  for (auto& c : conns) {
    c->CloseWithError(0, "");
    std::lock_guard<std::mutex> l(c->mu_);
    c->closeUntil_ = Now();  // the socket goes away: no closing period
    c->WakeLoop();
  }
  for (auto& c : conns) c->WaitClosed(Now() + std::chrono::seconds(2));
  conns.clear();
  {
    std::unique_lock<std::mutex> l(mu_);
    acceptCv_.wait_for(l, std::chrono::seconds(2), [&] { return conns_.empty(); });
    routes_.clear();
  }
  if (rx_.joinable() && rx_.get_id() != std::this_thread::get_id()) rx_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::shared_ptr<Connection> Endpoint::Dial(const std::string& hostPort, const Settings& s, Time deadline,
                                           QuicError* err) {
  return DialImpl(hostPort, s, deadline, nullptr, err);
}

std::shared_ptr<Connection> Endpoint::Dial(const lk::ContextPtr& ctx, const std::string& hostPort, const Settings& s,
                                           QuicError* err) {
  return DialImpl(hostPort, s, kNoDeadline, ctx, err);
}

std::shared_ptr<Connection> Endpoint::DialImpl(const std::string& hostPort, const Settings& s, Time deadline,
                                               const lk::ContextPtr& ctx, QuicError* err) {
  sockaddr_storage addr;
  std::string e;
  if (!ParseAddr(hostPort, addr, &e)) {
    if (err) *err = QuicError::Make(QuicError::Kind::Closed, e);
    return nullptr;
  }
  if (std::find(s.versions.begin(), s.versions.end(), kVersion1) == s.versions.end()) {
    if (err) *err = QuicError::Make(QuicError::Kind::VersionNegotiation, "unknown QUIC version");
    return nullptr;
  }
  if (local_.ss_family == AF_INET6 && addr.ss_family == AF_INET) {
    // Dual-stack socket: use the IPv4-mapped form.
    sockaddr_in v4 = *reinterpret_cast<sockaddr_in*>(&addr);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&addr);
    std::memset(s6, 0, sizeof *s6);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = v4.sin_port;
    s6->sin6_addr.s6_addr[10] = s6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&s6->sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  }
  auto c = std::make_shared<Connection>(shared_from_this(), true, s, addr, ConnectionId::Random(8), ConnectionId{});
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) {
      if (err) *err = QuicError::Make(QuicError::Kind::Closed, "endpoint closed");
      return nullptr;
    }
    conns_.push_back(c);
  }
  if (!c->Start(&e)) {
    OnConnectionFinished(c.get());
    if (err) *err = QuicError::Make(QuicError::Kind::Closed, e);
    return nullptr;
  }
  if (!c->WaitHandshake(deadline, err, ctx)) {
    c->CloseWithError(0, "");
    return nullptr;
  }
  return c;
}

std::shared_ptr<Connection> Endpoint::Accept(Time deadline, QuicError* err) { return AcceptImpl(deadline, nullptr, err); }

std::shared_ptr<Connection> Endpoint::Accept(const lk::ContextPtr& ctx, QuicError* err) {
  return AcceptImpl(kNoDeadline, ctx, err);
}

std::shared_ptr<Connection> Endpoint::AcceptImpl(Time deadline, const lk::ContextPtr& ctx, QuicError* err) {
  ContextWake cw(ctx, mu_, acceptCv_);
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!acceptQueue_.empty()) {
      auto c = acceptQueue_.front();
      acceptQueue_.pop_front();
      return c;
    }
    if (cw.Done()) {
      if (err) *err = cw.Error();
      return nullptr;
    }
    if (closed_ || !listening_) {
      if (err) *err = QuicError::Make(QuicError::Kind::Closed, "endpoint closed");
      return nullptr;
    }
    if (!WaitUntil(acceptCv_, l, deadline)) {
      if (err) *err = QuicError::Make(QuicError::Kind::Timeout, "timeout: no incoming connection");
      return nullptr;
    }
  }
}

void Endpoint::AddRoute(const ConnectionId& cid, const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> l(mu_);
  routes_[cid] = c;
}

void Endpoint::RemoveRoute(const ConnectionId& cid) {
  std::lock_guard<std::mutex> l(mu_);
  routes_.erase(cid);
}

void Endpoint::OnHandshakeDone(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> l(mu_);
  halfOpen_.erase(c.get());
  if (!listening_) return;
  if (acceptQueue_.size() >= kAcceptBacklog) return;  // the application is not accepting: the peer times out
  acceptQueue_.push_back(c);
  acceptCv_.notify_all();
}

void Endpoint::OnConnectionFinished(Connection* c) {
  std::shared_ptr<Connection> keep;
  std::lock_guard<std::mutex> l(mu_);
  halfOpen_.erase(c);
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->second.get() == c) it = routes_.erase(it);
    else ++it;
  }
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() == c) {
      keep = std::move(*it);  // released after the lock
      conns_.erase(it);
      break;
    }
  }
  for (auto it = acceptQueue_.begin(); it != acceptQueue_.end();) {
    if (it->get() == c) it = acceptQueue_.erase(it);
    else ++it;
  }
  acceptCv_.notify_all();
}

void Endpoint::ResetToken(const ConnectionId& cid, std::uint8_t out[16]) const {
  std::uint8_t mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), resetKey_, sizeof resetKey_, cid.b, cid.len, mac, &len);
  std::memcpy(out, mac, 16);
}

RxPacket* Endpoint::TakeBuffer() {
  std::lock_guard<std::mutex> l(poolMu_);
  if (!pool_.empty()) {
    RxPacket* p = pool_.back();
    pool_.pop_back();
    return p;
  }
  if (allocated_ >= kMaxBuffers) return nullptr;
  allocated_++;
  return new RxPacket;
}

void Endpoint::Recycle(std::vector<RxPacket*>& pkts) {
  if (pkts.empty()) return;
  std::lock_guard<std::mutex> l(poolMu_);
  pool_.insert(pool_.end(), pkts.begin(), pkts.end());
  pkts.clear();
}

bool Endpoint::Send(const sockaddr_storage& to, const std::uint8_t* buf, std::size_t len, std::size_t segSize) {
  socklen_t alen = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (segSize && len > segSize && !gso_) {
    for (std::size_t off = 0; off < len; off += segSize) Send(to, buf + off, std::min(segSize, len - off), 0);
    return true;
  }
  msghdr m{};
  iovec iov{const_cast<std::uint8_t*>(buf), len};
  m.msg_name = const_cast<sockaddr_storage*>(&to);
  m.msg_namelen = alen;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (segSize && len > segSize) {
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t s = static_cast<std::uint16_t>(segSize);
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
  }
  for (int tries = 0; tries < 100; tries++) {
    if (sendmsg(fd_, &m, 0) >= 0) return true;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == ENOBUFS) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 5);
      continue;
    }
    if (e == EIO && m.msg_control) {
      gso_ = false;  // the device refused segmentation offload
      return Send(to, buf, len, segSize);
    }
    // Unreachable networks and refused ports count as sent: loss recovery
    // repeats the data or the idle time-out ends the connection.
    return e == ENETUNREACH || e == EHOSTUNREACH || e == ECONNREFUSED || e == EPERM;
  }
  return false;
}

void Endpoint::SendVersionNegotiation(const RxPacket& p, const PacketHeader& h) {
  std::uint8_t out[256];
  std::uint32_t v = kVersion1;
  std::size_t n = WriteVersionNegotiation(out, sizeof out, h.dcid, h.scid, &v, 1);
  if (n) Send(p.from, out, n, 0);
}

void Endpoint::Route(RxPacket* p, std::vector<std::pair<Connection*, RxPacket*>>& out,
                     std::vector<std::shared_ptr<Connection>>& keep) {
  if (p->len < 1 + 8) {
    out.push_back({nullptr, p});
    return;
  }
  ConnectionId dcid;
  PacketHeader h;
  bool isLong = (p->data[0] & 0x80) != 0;
  if (!isLong) {
    dcid = ConnectionId(p->data + 1, 8);
  } else {
    const char* e = ParseHeader(p->data, p->len, 8, h);
    if (e && h.version == kVersion1) {
      out.push_back({nullptr, p});
      return;
    }
    dcid = h.dcid;
  }
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = routes_.find(dcid);
    if (it != routes_.end()) {
      c = it->second;
    } else if (!isLong && p->len >= 21) {
      // A stateless reset carries no connection ID of ours: hand it to the
      // connection with that peer address, which checks the token.
      for (const auto& x : conns_) {
        if (SameAddr(x->RemoteAddr(), p->from)) {
          c = x;
          break;
        }
      }
    }
  }
  if (!c && isLong) {
    bool listening;
    std::unique_ptr<Settings> s;
    {
      std::lock_guard<std::mutex> l(mu_);
      listening = listening_ && !closed_ && halfOpen_.size() < kMaxHalfOpen;
      if (listening) s = std::make_unique<Settings>(*listenSettings_);
    }
    if (listening && h.version != kVersion1 && h.version != 0 && p->len >= 1200) {
      SendVersionNegotiation(*p, h);
    } else if (listening && h.version == kVersion1 && h.type == PacketType::Initial && p->len >= 1200 &&
               h.dcid.len >= 8) {
      c = std::make_shared<Connection>(shared_from_this(), false, *s, p->from, h.dcid, h.scid);
      {
        std::lock_guard<std::mutex> l(mu_);
        conns_.push_back(c);
        halfOpen_.insert(c.get());
      }
      std::string err;
      if (!c->Start(&err)) {
        OnConnectionFinished(c.get());
        c.reset();
      }
    }
  }
  if (!c) {
    out.push_back({nullptr, p});
    return;
  }
  out.push_back({c.get(), p});
  keep.push_back(std::move(c));
}

void Endpoint::ReceiveLoop() {
  RxPacket* bufs[kBatch] = {};
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  std::vector<std::pair<Connection*, RxPacket*>> routed;
  std::vector<std::shared_ptr<Connection>> keep;
  std::vector<RxPacket*> drop;
  routed.reserve(kBatch);
  keep.reserve(kBatch);
  drop.reserve(kBatch);
  while (!closed_) {
    pollfd pfd{fd_, POLLIN, 0};
    int pr = poll(&pfd, 1, 100);
    if (pr <= 0) continue;
    int n = 0;
    for (; n < kBatch; n++) {
      if (!bufs[n]) bufs[n] = TakeBuffer();
      if (!bufs[n]) break;
      std::memset(&msgs[n], 0, sizeof msgs[n]);
      iovs[n] = {bufs[n]->data, RxPacket::kCap};
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      msgs[n].msg_hdr.msg_name = &bufs[n]->from;
      msgs[n].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    int got = recvmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      int e = errno;
      // Resets, refusals and unreachable networks are ICMP echoes of old
      // packets: keep reading.
      if (got < 0 && (e == EAGAIN || e == EINTR || e == ECONNRESET || e == ECONNREFUSED || e == ENETUNREACH ||
                      e == EHOSTUNREACH))
        continue;
      if (got < 0) break;
      continue;
    }
    Time now = Now();
    routed.clear();
    keep.clear();
    for (int i = 0; i < got; i++) {
      RxPacket* p = bufs[i];
      bufs[i] = nullptr;
      p->len = msgs[i].msg_len;
      p->rcvTime = now;
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        drop.push_back(p);
        continue;
      }
      Route(p, routed, keep);
    }
    for (auto& [c, p] : routed) {
      if (!c || !c->Enqueue(p)) drop.push_back(p);
    }
    Recycle(drop);
    keep.clear();
    // Buffers not filled by this batch stay for the next one.
    for (int i = got, j = 0; i < n; i++, j++) {
      if (i != j) {
        bufs[j] = bufs[i];
        bufs[i] = nullptr;
      }
    }
  }
  for (auto*& b : bufs) {
    if (b) {
      std::vector<RxPacket*> v{b};
      Recycle(v);
      b = nullptr;
    }
  }
}

}  // namespace lk::quic
