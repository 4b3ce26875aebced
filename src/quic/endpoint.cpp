#include "quic/endpoint.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/thread_start.h"
#include "quic/connection.h"
#include "quic/context_wait.h"
#include "quic/debug_log.h"
#include "quic/socket_buffers.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace lk::quic {

namespace {
constexpr int kBatch = 32;
// Batches read per loop round before timers and sends get their turn.
constexpr int kReadRounds = 8;
constexpr std::size_t kAcceptBacklog = 256;
// Incoming handshakes in progress at once: past the first number new clients
// must prove their address with a Retry, past the second their Initials are
// dropped. A half-open handshake costs a TLS session and a few kilobytes.
constexpr std::size_t kRetryAbove = 32;
constexpr std::size_t kMaxHalfOpen = 256;
constexpr std::size_t kCtrlCap = 128;
// An application thread holds a connection for microseconds at a time, longer
// only when it is preempted. When the connection's queue could not take
// another read batch, the reader waits up to this long for it rather than
// drop; a connection held longer is busy, and its queue drops what comes
// beyond its limit.
constexpr auto kBusyWait = std::chrono::milliseconds(20);
// How soon a connection that was held at its turn in a loop round is tried again.
constexpr auto kBusyRetry = std::chrono::microseconds(50);
// What an application thread sends at most in one go (SendInline), and how
// many times it goes on while the window stays open.
constexpr std::size_t kInlineBatchBytes = 128 * 1024;
constexpr int kInlineRounds = 4;

// Takes l's connection lock, waiting up to kBusyWait for an application
// thread to let it go; false when it did not.
bool LockBriefly(std::unique_lock<std::mutex>& l) {
  if (l.try_lock()) return true;
  Time start = Now();
  while (!l.try_lock()) {
    Duration waited = Now() - start;
    if (waited >= kBusyWait) return false;
    if (waited < std::chrono::microseconds(100)) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

bool Unspecified(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr);
}

// Don't-fragment (path MTU discovery needs it), ECN reports of received
// packets, and the destination of each packet when bound to every address.
bool PrepareSocket(const SocketOps& ops, int fd, const sockaddr_storage& addr, std::string* err) {
  int on = 1, pmtu = IP_PMTUDISC_DO;
  bool v6 = addr.ss_family == AF_INET6;
  int r = v6 ? ops.setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu)
             : ops.setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  if (r != 0) {
    if (err) *err = std::string("setting don't-fragment: ") + std::strerror(errno);
    return false;
  }
  // A dual-stack IPv6 socket also receives IPv4 packets: ask for both families.
  bool ecn4 = ops.setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on) == 0;
  bool ecn6 = v6 && ops.setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on) == 0;
  if (!ecn4 && !ecn6) {
    if (err) *err = "activating ECN failed for both IPv4 and IPv6";
    return false;
  }
  if (Unspecified(addr)) {
    bool pi4 = ops.setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    bool pi6 = v6 && ops.setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
    if (!pi4 && !pi6) {
      if (err) *err = "activating packet info failed for both IPv4 and IPv6";
      return false;
    }
  }
  return true;
}

// The ECN codepoint of a received datagram from its control messages.
Ecn EcnOf(msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    int tos = -1;
    if (c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TOS || c->cmsg_type == IP_RECVTOS) && c->cmsg_len >= CMSG_LEN(1))
      tos = *CMSG_DATA(c);
    else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      tos = v;
    }
    if (tos >= 0) return static_cast<Ecn>(tos & 3);
  }
  return Ecn::NotEct;
}

// The segment size of a coalesced (GRO) read; 0 when the read is one datagram.
std::size_t GroSegmentSize(msghdr& m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      return v > 0 ? static_cast<std::size_t>(v) : 0;
    }
  }
  return 0;
}

bool IsUnreachable(int e) { return e == ENETUNREACH || e == EHOSTUNREACH; }

// Whether the environment switches outgoing ECN marks off (any value but
// empty, "0" or "false").
bool EcnSwitchedOff() {
  const char* v = std::getenv("LK_QUIC_DISABLE_ECN");
  return v && *v && std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0;
}

// IPv4 destinations, also in IPv4-mapped form on a dual-stack socket, take
// the codepoint as IP_TOS; IPv6 ones as IPV6_TCLASS.
bool IsV4Destination(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ||
         IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr);
}

}  // namespace

// One read of a recvmmsg batch: a pooled buffer kept by the endpoint for its
// life (one datagram, or with receive offload a run of segments).
struct Endpoint::RxSlot {
  packetBuffer* buf = nullptr;
  sockaddr_storage from;
  alignas(cmsghdr) std::uint8_t ctrl[kCtrlCap];
  ~RxSlot() {
    if (buf) buf->Release();
  }
};

// Tells a loop thread that its endpoint was destroyed on that thread.
struct Endpoint::LoopFlag {
  std::atomic<bool> gone{false};
};

std::shared_ptr<Endpoint> Endpoint::Open(const std::string& hostPort, std::string* err) {
  return Open(hostPort, err, SocketOps{});
}

std::shared_ptr<Endpoint> Endpoint::Open(const std::string& hostPort, std::string* err, SocketOps ops) {
  sockaddr_storage addr;
  if (!ParseAddr(hostPort, addr, err)) return nullptr;
  std::shared_ptr<Endpoint> ep(new Endpoint);
  ep->ops_ = std::move(ops);
  ep->fd_ = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  SetSocketBuffers(ep->ops_, ep->fd_);
  if (!PrepareSocket(ep->ops_, ep->fd_, addr, err)) return nullptr;
  ep->pktinfo_ = Unspecified(addr);
  int seg = 0;
  socklen_t sl = sizeof seg;
  ep->gso_ = ep->ops_.getsockopt(ep->fd_, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
  ep->ecnOut_ = !EcnSwitchedOff();
  // Receive offload: the kernel hands over runs of datagrams of one flow in
  // one read (and on loopback skips splitting our own segmented sends).
  // Kernels without it refuse the option and reads stay one datagram each.
  int on = 1;
  ep->gro_ = ep->ops_.setsockopt(ep->fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  socklen_t ll = sizeof ep->local_;
  getsockname(ep->fd_, reinterpret_cast<sockaddr*>(&ep->local_), &ll);
  ep->port_ = ep->local_.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ep->local_)->sin_port)
                                              : ntohs(reinterpret_cast<sockaddr_in6*>(&ep->local_)->sin6_port);
  ep->epfd_ = epoll_create1(EPOLL_CLOEXEC);
  ep->timerfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  ep->eventfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ep->epfd_ < 0 || ep->timerfd_ < 0 || ep->eventfd_ < 0) {
    if (err) *err = std::string("event loop: ") + std::strerror(errno);
    return nullptr;
  }
  for (int fd : {ep->fd_, ep->timerfd_, ep->eventfd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep->epfd_, EPOLL_CTL_ADD, fd, &ev);
  }
  // A wait with a nanosecond timeout (Linux 5.11 and later) spares the loop
  // a timer system call for each deadline. Where it is missing or refused
  // (an older kernel, a system call filter) the loop arms the timerfd.
  epoll_event probe;
  timespec zero{};
  ep->pwait2_ = ep->ops_.epollPwait2(ep->epfd_, &probe, 1, &zero) >= 0;
  RAND_bytes(ep->resetKey_, sizeof ep->resetKey_);
  ep->loopFlag_ = std::make_shared<LoopFlag>();
  auto loop = startThread([e = ep.get(), flag = ep->loopFlag_] { LoopMain(e, flag); });
  if (!loop.ok()) {
    if (err) *err = "event loop: " + loop.error().message();
    return nullptr;
  }
  ep->loop_ = std::move(*loop);
  return ep;
}

Endpoint::~Endpoint() {
  Close();
  if (loop_.joinable()) {
    // The last reference went away on the loop thread itself: it ends on its own.
    loopFlag_->gone = true;
    loop_.detach();
  }
  for (int* fd : {&fd_, &epfd_, &timerfd_, &eventfd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Endpoint::Listen(const Settings& s) {
  std::lock_guard<std::mutex> l(mu_);
  listenSettings_ = std::make_unique<Settings>(s);
  listening_ = true;
}

void Endpoint::Close() {
  if (!closed_.exchange(true)) {
    {
      std::lock_guard<std::mutex> l(mu_);
      listening_ = false;
      acceptQueue_.clear();
    }
    acceptCv_.notify_all();
    std::uint64_t one = 1;
    if (eventfd_ >= 0 && write(eventfd_, &one, sizeof one) < 0) {
      // A full counter already wakes the loop.
    }
  }
  if (!loop_.joinable() || loop_.get_id() == std::this_thread::get_id()) return;
  loop_.join();
  // The loop has closed every connection; the socket goes once no application
  // thread is sending on it.
  std::unique_lock<std::shared_mutex> fl(fdMu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Endpoint::Kick(std::shared_ptr<Connection> c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;  // the loop is gone; holding c would keep both alive
    kicked_.push_back(std::move(c));
  }
  // An awake loop looks at kicked_ before it sleeps (WaitEvents).
  if (pwait2_ && !sleeping_.load()) return;
  std::uint64_t one = 1;
  if (write(eventfd_, &one, sizeof one) < 0) {
    // A full counter already wakes the loop.
  }
}

bool Endpoint::SendInline(Connection& c, std::unique_lock<std::mutex>& l) {
  if (closed_) return false;
  // One batch per application thread, sized for a write or two, sent up to
  // kInlineRounds times while the window stays open: a larger backlog (a
  // window that just opened wide) is the loop's to send.
  static thread_local TxBatch tx(kInlineBatchBytes, 64);
  ConnectionEngine& e = *c.e_;
  for (int round = 1;; round++) {
    Time now = Now();
    e.WritePackets(tx, now);
    bool needLoop = !e.CidChanges().empty() || e.Finished();
    // Packets handed to a thread that is sending this connection's go out
    // after its own (tx is then empty); this thread then stops writing.
    if (!tx.Empty()) c.HandOffLocked(tx);
    bool more = e.WantsWrite() && !needLoop && round < kInlineRounds && !tx.Empty();
    Time next = e.NextTimeout();
    c.NotifyLocked();
    // While this thread goes on writing, the loop need not run the
    // connection (its deadline would say "now").
    if (!more) {
      c.next_ = next;
      if ((e.WantsWrite() || needLoop) && !c.kicked_.exchange(true)) Kick(c.shared_from_this());
    }
    if (tx.Empty()) {
      LowerTimer(next);
      return true;
    }
    l.unlock();
    std::string err;
    {
      std::shared_lock<std::shared_mutex> fl(fdMu_);
      err = SendInOrder(c, tx, fd_ >= 0);
    }
    if (!more) LowerTimer(next);
    l.lock();
    if (!err.empty()) {
      // As on the loop: the send error ends the connection, and the loop reports the end.
      c.e_->Abort(QuicError::Make(QuicError::Kind::Closed, err), now);
      c.e_->OnTimeout(now);
      c.next_ = c.e_->NextTimeout();
      c.NotifyLocked();
      if (!c.kicked_.exchange(true)) Kick(c.shared_from_this());
      return true;
    }
    if (!more) return true;
  }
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
  auto eng = std::make_unique<ConnectionEngine>(
      true, s, addr, ConnectionId::Random(8), ConnectionId{},
      ResetTokens(),
      Now());
  auto c = std::make_shared<Connection>(shared_from_this(), std::move(eng));
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) {
      if (err) *err = QuicError::Make(QuicError::Kind::Closed, "endpoint closed");
      return nullptr;
    }
    conns_.push_back(c);
  }
  bool started;
  {
    std::lock_guard<std::mutex> l(c->mu_);
    started = c->e_->Start(Now(), &e);
    if (started) {
      std::lock_guard<std::mutex> el(mu_);
      for (const auto& ch : c->e_->CidChanges())
        if (ch.add) routes_[ch.cid] = c;
      c->e_->CidChanges().clear();
    }
    if (started) c->KickLocked();
  }
  if (!started) {
    std::lock_guard<std::mutex> l(mu_);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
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

ResetTokenFn Endpoint::ResetTokens() const {
  std::array<std::uint8_t, 32> key;
  std::memcpy(key.data(), resetKey_, key.size());
  return [key](const ConnectionId& cid, std::uint8_t out[16]) {
    std::uint8_t mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), key.size(), cid.b, cid.len, mac, &len);
    std::memcpy(out, mac, 16);
  };
}

// ---------------------------------------------------------------------------
// The loop

void Endpoint::LoopMain(Endpoint* ep, std::shared_ptr<LoopFlag> flag) {
  // Deadlines (pacing, acknowledgement delays) are tens of microseconds
  // apart: the wait's timeout should not be rounded up by the default 50 us
  // of slack. This thread's own setting, gone with it.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  while (!flag->gone && ep->LoopOnce()) {
  }
}

Time Endpoint::NextDeadline() {
  Time next = Time::max();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!kicked_.empty()) return Time::min();
    for (const auto& c : conns_) next = std::min(next, c->next_.load());
  }
  // A connection an application thread held at its turn is tried again
  // shortly, without spinning.
  if (!busy_.empty()) next = std::min(next, Now() + kBusyRetry);
  return next;
}

void Endpoint::ArmTimer() {
  std::lock_guard<std::mutex> tl(timerMu_);
  Time next = NextDeadline();
  Time armed = armed_.load();
  if (next == armed) return;
  // The engines' deadlines move on with nearly every packet (pacing, loss
  // detection, the idle timer); following each one later would cost a
  // system call per round. A timer left earlier only runs one round early,
  // which then arms it anew.
  if (next > armed && armed > Now()) return;
  SetTimerLocked(next);
}

void Endpoint::LowerTimer(Time t) {
  // An awake loop reads every connection's deadline before it sleeps.
  if (pwait2_ && !sleeping_.load()) return;
  if (t >= armed_.load()) return;
  std::lock_guard<std::mutex> tl(timerMu_);
  if (t < armed_.load()) SetTimerLocked(t);
}

void Endpoint::SetTimerLocked(Time next) {
  armed_ = next;
  itimerspec its{};
  if (next != Time::max()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    if (ns <= 0) ns = 1;
    its.it_value.tv_sec = ns / 1000000000;
    its.it_value.tv_nsec = ns % 1000000000;
  }
  timerfd_settime(timerfd_, TFD_TIMER_ABSTIME, &its, nullptr);
}

int Endpoint::WaitEvents(epoll_event* evs, int max) {
  // Bounded by the windows: each closes kReplyWindow after its stream's last
  // sink or kAnswerWindow after its last answer, so a quiet connection stops
  // this soon. Awake, the loop is not woken by kicks or lowered timers: it
  // looks at them itself.
  while (!replying_.empty() && !closed_) {
    int n = epoll_wait(epfd_, evs, max, 0);
    if (n != 0) return n;
    Time now = Now();
    if (NextDeadline() <= now || PollReplies(now)) return 0;
  }
  if (!pwait2_) {
    ArmTimer();
    return epoll_wait(epfd_, evs, max, armed_.load() <= Now() ? 0 : -1);
  }
  // Application threads first change what they change (a kicked connection,
  // a connection's deadline) and then look at sleeping_; the loop first sets
  // it and then reads those. Either the loop sees the change or the thread
  // sees the loop asleep and wakes it (eventfd) or lowers its timer (the
  // timerfd, which then stands in for the wait's own timeout).
  sleeping_ = true;
  armed_ = Time::max();
  Time next = NextDeadline();
  Time wake;
  {
    std::lock_guard<std::mutex> tl(timerMu_);
    if (next < armed_.load()) armed_ = next;
    wake = armed_.load();
  }
  timespec ts{};
  const timespec* timeout = nullptr;
  if (wake != Time::max()) {
    Time now = Now();
    std::int64_t ns = wake > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count() : 0;
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    timeout = &ts;
  }
  int n = ops_.epollPwait2(epfd_, evs, max, timeout);
  sleeping_ = false;
  return n;
}

bool Endpoint::LoopOnce() {
  if (closed_) {
    ShutdownConnections();
    return false;
  }
  epoll_event evs[3];
  int n = WaitEvents(evs, 3);
  if (n < 0 && errno != EINTR) return false;
  // Held while connections are handled, so that the endpoint outlives this round.
  auto self = weak_from_this().lock();
  if (!self) return false;
  bool readable = false;
  for (int i = 0; i < n; i++) {
    std::uint64_t v;
    if (evs[i].data.fd == fd_) readable = true;
    else if (read(evs[i].data.fd, &v, sizeof v) < 0) {
      // Nothing to drain: another wake-up took it.
    }
  }
  if (closed_) {
    ShutdownConnections();
    return false;
  }
  // Reused round after round so that a busy loop allocates nothing.
  auto& touched = touched_;
  touched.clear();
  if (readable) ReadSocket(touched);
  if (!readError_.empty()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      listening_ = false;
      acceptQueue_.clear();
    }
    closed_ = true;
    for (const auto& c : touched) Service(c, Now());
    touched.clear();
    ShutdownConnections(readError_);
    return false;
  }
  Time now = Now();
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : kicked_) touched.push_back(std::move(c));
    kicked_.clear();
    for (auto& c : busy_) touched.push_back(std::move(c));
    busy_.clear();
    for (const auto& c : conns_)
      if (c->next_.load() <= now) touched.push_back(c);
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (const auto& c : touched)
    if (!Service(c, now, false)) busy_.push_back(c);
  touched.clear();
  if (closed_) {
    // Closed during this round: end the connections now, as the next round
    // would have, or they and the endpoint keep each other alive.
    ShutdownConnections();
    return false;
  }
  return true;
}

bool Endpoint::PollReplies(Time now) {
  bool answered = false;
  for (std::size_t i = 0; i < replying_.size();) {
    auto& [c, until] = replying_[i];
    bool asked = false;
    {
      // A connection an application thread holds is asked in the next poll;
      // it stays listed until a poll after its windows closed has told their
      // sources so.
      std::unique_lock<std::mutex> l(c->mu_, std::try_to_lock);
      if (l.owns_lock()) {
        asked = true;
        if (c->PollRepliesLocked(now)) {
          // Sent by the round that follows, as for a connection found busy.
          busy_.push_back(c);
          answered = true;
        }
        until = c->replyUntil_;
      }
    }
    if (asked && until <= now) {
      replying_[i] = std::move(replying_.back());
      replying_.pop_back();
    } else {
      i++;
    }
  }
  return answered;
}

void Endpoint::ReadSocket(std::vector<std::shared_ptr<Connection>>& touched) {
  if (!rxSlots_) {
    rxSlots_.reset(new RxSlot[kBatch]);
    for (int i = 0; i < kBatch; i++) rxSlots_[i].buf = gro_ ? getLargePacketBuffer(false) : getPacketBuffer();
  }
  RxSlot* slots = rxSlots_.get();
  // The route looked up last holds only for this read.
  struct ForgetRoute {
    std::shared_ptr<Connection>& c;
    const Connection*& busy;
    ~ForgetRoute() {
      c.reset();
      busy = nullptr;
    }
  } forget{lastConn_, busyInRead_};
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  for (int round = 0; round < kReadRounds; round++) {
    for (int i = 0; i < kBatch; i++) {
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      iovs[i] = {slots[i].buf->Data(), slots[i].buf->Cap()};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &slots[i].from;
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_control = slots[i].ctrl;
      msgs[i].msg_hdr.msg_controllen = kCtrlCap;
    }
    int got = ops_.recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT);
    if (got < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      // Resets and refusals are ICMP echoes of old packets, unreachable
      // networks come and go: keep reading.
      if (e == ECONNRESET || e == ECONNREFUSED) {
        if (DebugLogOn()) DebugLog(std::string("Ignoring connection reset error (likely NAT timeout): ") + std::strerror(e));
        continue;
      }
      if (IsUnreachable(e)) {
        if (DebugLogOn()) DebugLog(std::string("Ignoring network unreachable error: ") + std::strerror(e));
        continue;
      }
      if (e == EINTR || e == ENOMEM || e == ENOBUFS) {
        if (closed_) return;
        if (DebugLogOn()) DebugLog(std::string("Temporary error reading from conn: ") + std::strerror(e));
        continue;
      }
      // Anything else: the socket is unusable, and every connection on it ends.
      readError_ = std::string("read from UDP socket: ") + std::strerror(e);
      return;
    }
    if (got == 0) return;
    Time now = Now();
    for (int i = 0; i < got; i++) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any packet we accept
      std::size_t len = msgs[i].msg_len;
      Ecn ecn = EcnOf(msgs[i].msg_hdr);
      PathSource dest = pktinfo_ ? DestinationOf(msgs[i].msg_hdr) : PathSource();
      // A coalesced read is split at its segment size; each segment is a
      // datagram of its own, queued with a reference to the shared buffer.
      // Segments in a row for one connection (short headers with the same
      // destination ID: the common case) are routed and queued as one run.
      std::size_t seg = GroSegmentSize(msgs[i].msg_hdr);
      if (seg == 0 || seg > len) seg = len;
      const std::uint8_t* d = slots[i].buf->Data();
      for (std::size_t off = 0; off < len;) {
        std::size_t end = off + std::min(seg, len - off);
        if (seg >= 1 + 8 && (d[off] & 0x80) == 0) {
          while (end < len && len - end >= 1 + 8 && (d[end] & 0x80) == 0 && std::memcmp(d + end + 1, d + off + 1, 8) == 0)
            end += std::min(seg, len - end);
        }
        Deliver(slots[i].buf, off, end - off, seg, slots[i].from, dest, now, ecn, touched);
        off = end;
      }
    }
    for (const auto& c : inBatch_) TryDrain(c);
    inBatch_.clear();
    // A buffer still queued for a connection that is busy, or holding stream
    // data not yet read, stays with them (the last to let go puts it back);
    // its slot reads into a fresh one. Only the slot holds a buffer whose count
    // is 1, so nobody can take a reference meanwhile.
    for (int i = 0; i < got; i++) {
      packetBuffer*& b = slots[i].buf;
      if (b->RefCount() == 1) continue;
      b->Unref();
      b = gro_ ? getLargePacketBuffer(false) : getPacketBuffer();
    }
    if (got < kBatch) return;
  }
}

Connection* Endpoint::Lookup(const ConnectionId& dcid) {
  // Datagrams of one read come in runs for one connection; the routes change
  // only in the loop's own turns, after the read. The connection is held by
  // lastConn_, so that the common case costs no reference count traffic.
  if (lastConn_ && dcid == lastDcid_) return lastConn_.get();
  std::lock_guard<std::mutex> l(mu_);
  auto it = routes_.find(dcid);
  if (it == routes_.end()) return nullptr;
  lastDcid_ = dcid;
  lastConn_ = it->second;
  return lastConn_.get();
}

void Endpoint::Deliver(packetBuffer* buf, std::size_t off, std::size_t len, std::size_t segSize,
                       const sockaddr_storage& from, const PathSource& local, Time now, Ecn ecn,
                       std::vector<std::shared_ptr<Connection>>& touched) {
  std::uint8_t* data = buf->Data() + off;
  if (len > segSize) {
    // A run of short-header segments for one destination: queued whole when
    // it fits, else segment by segment (the queue's drop rule is per datagram).
    Connection* c = Lookup(ConnectionId(data + 1, 8));
    if (c && c->rxq_.PushSegments(buf, off, len, segSize, from, now, ecn, local)) {
      Queued(c, touched);
      return;
    }
    for (std::size_t at = 0; at < len; at += segSize)
      Deliver(buf, off + at, std::min(segSize, len - at), segSize, from, local, now, ecn, touched);
    return;
  }
  if (len < 1 + 8) return;
  ConnectionId dcid;
  PacketHeader h;
  bool isLong = (data[0] & 0x80) != 0;
  if (!isLong) {
    dcid = ConnectionId(data + 1, 8);
  } else {
    const char* e = ParseHeader(data, len, 8, h);
    if (e && h.version == kVersion1) return;
    dcid = h.dcid;
  }
  // The connection is held by lastConn_, or by `found` when not routed.
  Connection* c = Lookup(dcid);
  std::shared_ptr<Connection> found;
  if (!c && !isLong && len >= 21) {
    // A stateless reset carries no connection ID of ours: hand it to the
    // connection with that peer address, which checks the token.
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& x : conns_) {
      if (SameAddr(x->remote_, from)) {
        found = x;
        break;
      }
    }
  }
  if (!c && !found && isLong) found = NewIncoming(data, len, from, local, h, now);
  if (!c) c = found.get();
  if (!c) return;
  // Queued rather than handled here: the reader does not wait for a
  // connection that an application thread holds while its queue has room, and
  // a busy connection keeps at most its queue's worth.
  bool queued = c->rxq_.Push(buf, off, len, from, now, ecn, local);
  if (!queued) {
    // Full within one read batch (a coalesced read alone carries dozens):
    // hand the queue to the engine now and queue again. An application
    // thread holds the connection for microseconds, so it is waited for as
    // TryDrain does; one that holds it longer is busy, and the packet drops.
    std::unique_lock<std::mutex> l(c->mu_, std::defer_lock);
    bool locked = busyInRead_ == c ? l.try_lock() : LockBriefly(l);
    if (locked) {
      c->DrainReceivedLocked();
      queued = c->rxq_.Push(buf, off, len, from, now, ecn, local);
    } else {
      busyInRead_ = c;
    }
  }
  if (!queued) {
    if (c->tracer_) c->tracer_->DroppedPacket(len, PacketDropReason::DosPrevention);
    return;
  }
  Queued(c, touched);
}

void Endpoint::Queued(Connection* c, std::vector<std::shared_ptr<Connection>>& touched) {
  if (inBatch_.empty() || inBatch_.back().get() != c) inBatch_.push_back(c->shared_from_this());
  if (touched.empty() || touched.back().get() != c) touched.push_back(c->shared_from_this());
}

void Endpoint::TryDrain(const std::shared_ptr<Connection>& c) {
  std::unique_lock<std::mutex> l(c->mu_, std::try_to_lock);
  if (!l.owns_lock()) {
    // Room for another batch: its turn in this loop round comes soon enough.
    if (c->rxq_.Size() + kBatch <= c->rxq_.Limit() || busyInRead_ == c.get()) return;
    if (!LockBriefly(l)) {
      busyInRead_ = c.get();
      return;
    }
  }
  c->DrainReceivedLocked();
  // A reader waiting for this data starts on it now rather than after the
  // loop has read all that waits on the socket (up to kReadRounds batches):
  // it copies the data while it is still in the cache, and the buffers go
  // back to the pool for the reads that follow. Readers with a sink wait for
  // the connection's turn, which hands them the data.
  if (c->e_->StreamWakeupPending()) c->WakeStreamWaitersLocked(false);
}

std::shared_ptr<Connection> Endpoint::NewIncoming(std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                                                  const PathSource& local, const PacketHeader& h, Time now) {
  std::size_t halfOpen;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!listening_ || closed_) return nullptr;
    halfOpen = halfOpen_;
  }
  if (h.version != kVersion1 && h.version != 0 && len >= 1200) {
    SendVersionNegotiation(from, local, h);
    return nullptr;
  }
  if (h.version != kVersion1 || h.type != PacketType::Initial || len < 1200 || h.dcid.len < 8) return nullptr;
  // Nothing is kept for an Initial that does not decrypt.
  if (!InitialOpens(data, len, h)) return nullptr;
  ConnectionId originalDcid;
  bool validated = h.tokenLen > 0 && retryTokens_.Check(h, from, now, &originalDcid);
  if (!validated && halfOpen >= kRetryAbove) {
    // Many handshakes are half open: make the client prove its address first,
    // so that spoofed sources cannot hold slots.
    std::uint8_t out[256];
    std::size_t n = retryTokens_.WriteRetry(out, sizeof out, h, from, now);
    if (n) SendOne(from, local, out, n, 0);
    return nullptr;
  }
  if (halfOpen >= kMaxHalfOpen) return nullptr;
  std::unique_ptr<Settings> s;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!listenSettings_) return nullptr;
    s = std::make_unique<Settings>(*listenSettings_);
  }
  auto eng = std::make_unique<ConnectionEngine>(false, *s, from, h.dcid, h.scid, ResetTokens(), now,
                                                validated ? &originalDcid : nullptr);
  auto c = std::make_shared<Connection>(shared_from_this(), std::move(eng));
  std::lock_guard<std::mutex> cl(c->mu_);
  std::string err;
  if (!c->e_->Start(now, &err)) return nullptr;
  std::lock_guard<std::mutex> l(mu_);
  conns_.push_back(c);
  halfOpen_++;
  c->halfOpen_ = true;
  for (const auto& ch : c->e_->CidChanges())
    if (ch.add) routes_[ch.cid] = c;
  c->e_->CidChanges().clear();
  return c;
}

bool Endpoint::Service(const std::shared_ptr<Connection>& c, Time now, bool wait) {
  bool handshakeDone = false, finished = false, wakeApp = false, wakeDatagrams = false;
  Time replyUntil{};
  {
    std::unique_lock<std::mutex> l(c->mu_, std::defer_lock);
    if (wait) l.lock();
    else if (!l.try_lock()) return false;
    c->kicked_ = false;
    c->DrainReceivedLocked();
    ConnectionEngine& e = *c->e_;
    e.OnTimeout(now);
    // Stream data for readers that wait with a sink goes out here, without
    // waking them; the write pass sends the window updates those reads made.
    c->RunSinksLocked(now);
    replyUntil = c->replyUntil_;
    e.WritePackets(tx_, now);
    // Sent in the order built: by an application thread that is sending this
    // connection's packets, after its own.
    if (!tx_.Empty()) c->HandOffLocked(tx_);
    if (!e.CidChanges().empty()) {
      std::lock_guard<std::mutex> el(mu_);
      for (const auto& ch : e.CidChanges()) {
        if (ch.add) routes_[ch.cid] = c;
        else routes_.erase(ch.cid);
      }
      e.CidChanges().clear();
    }
    if (!c->handshakeReported_ && e.HandshakeComplete() && !e.CloseError()) {
      c->handshakeReported_ = true;
      handshakeDone = true;
    }
    if (e.Finished() && !c->finishedReported_) {
      c->finishedReported_ = true;
      finished = true;
    }
    c->next_ = e.NextTimeout();
    c->remote_ = e.RemoteAddr();
    wakeApp = e.TakeAppWakeup();
    wakeDatagrams = e.TakeDatagramWakeup();
    // Each blocked stream call is woken only when its stream changed; they
    // are told under the lock, since they leave their wait with it.
    if (e.TakeStreamWakeup() || wakeApp) c->WakeStreamWaitersLocked();
  }
  if (replyUntil > now) {
    auto it = std::find_if(replying_.begin(), replying_.end(), [&](const auto& r) { return r.first == c; });
    if (it == replying_.end()) replying_.emplace_back(c, replyUntil);
    else it->second = replyUntil;
  }
  // Woken after the lock is let go, so that waiters do not wake only to wait
  // for it.
  if (wakeApp) c->appCv_.notify_all();
  if (wakeDatagrams) c->dgramCv_.notify_all();
  std::string sendError = tx_.Empty() ? std::string() : SendInOrder(*c, tx_);
  if (!sendError.empty()) {
    // The send error goes to the connection, which ends with it.
    std::lock_guard<std::mutex> l(c->mu_);
    c->e_->Abort(QuicError::Make(QuicError::Kind::Closed, sendError), now);
    c->e_->OnTimeout(now);
    c->next_ = c->e_->NextTimeout();
    c->NotifyLocked();
  }
  if (!handshakeDone && !finished) return true;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (c->halfOpen_ && (handshakeDone || finished)) {
      c->halfOpen_ = false;
      halfOpen_--;
    }
    if (handshakeDone && !c->IsClient() && !finished && listening_ && acceptQueue_.size() < kAcceptBacklog) {
      // When the application is not accepting, the peer times out.
      acceptQueue_.push_back(c);
    }
    if (finished) {
      for (auto it = routes_.begin(); it != routes_.end();) {
        if (it->second == c) it = routes_.erase(it);
        else ++it;
      }
      conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
      acceptQueue_.erase(std::remove(acceptQueue_.begin(), acceptQueue_.end(), c), acceptQueue_.end());
    }
  }
  // Packets that came after the end go back to their pool here, on the loop
  // thread that shares their buffers' counts.
  if (finished) c->rxq_.Clear();
  acceptCv_.notify_all();
  return true;
}

void Endpoint::ShutdownConnections(const std::string& socketError) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    conns = conns_;
  }
  Time now = Now();
  for (const auto& c : conns) {
    std::lock_guard<std::mutex> l(c->mu_);
    ConnectionEngine& e = *c->e_;
    if (socketError.empty()) e.CloseWithError(0, "", now);
    else e.Abort(QuicError::Make(QuicError::Kind::Closed, socketError), now);
    c->rxq_.Clear();
    e.EndClosingPeriod(now);  // the socket goes away: no closing period
    e.WritePackets(tx_, now);
    e.OnTimeout(now);
    c->NotifyLocked();
    if (tx_.Room() < 64 * 1024) Flush();
  }
  Flush();
  {
    std::lock_guard<std::mutex> l(mu_);
    conns_.clear();
    routes_.clear();
    kicked_.clear();
    acceptQueue_.clear();
    halfOpen_ = 0;
  }
  busy_.clear();
  replying_.clear();
  acceptCv_.notify_all();
}

// ---------------------------------------------------------------------------
// Sending

std::string Endpoint::Flush(TxBatch& tx) {
  std::string err;
  for (const auto& en : tx.Entries()) {
    std::string e = SendOne(en.to, en.from, tx.Data(en), en.len, en.segSize, en.ecn);
    if (err.empty()) err = std::move(e);
  }
  tx.Clear();
  return err;
}

std::string Endpoint::SendInOrder(Connection& c, TxBatch& tx, bool open) {
  std::string err;
  if (open) err = Flush(tx);  // which puts the buffers back
  else tx.Clear();
  static thread_local std::vector<TxBatch::Entry> handed;
  for (;;) {
    {
      std::lock_guard<std::mutex> ul(c.unsentMu_);
      if (c.unsent_.empty()) {
        c.sending_ = false;
        return err;
      }
      handed.swap(c.unsent_);
    }
    for (auto& en : handed) {
      if (open) {
        std::string e = SendOne(en.to, en.from, en.buf->Data(), en.len, en.segSize, en.ecn);
        if (err.empty()) err = std::move(e);
      }
      en.buf->Release();
    }
    handed.clear();
  }
}

std::string Endpoint::SendOne(const sockaddr_storage& to, const PathSource& from, const std::uint8_t* buf,
                              std::size_t len, std::size_t segSize, Ecn ecn) {
  socklen_t alen = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (segSize && len > segSize && !gso_) {
    std::string err;
    for (std::size_t off = 0; off < len; off += segSize) {
      std::string e = SendOne(to, from, buf + off, std::min(segSize, len - off), 0, ecn);
      if (err.empty()) err = std::move(e);
    }
    return err;
  }
  msghdr m{};
  iovec iov{const_cast<std::uint8_t*>(buf), len};
  m.msg_name = const_cast<sockaddr_storage*>(&to);
  m.msg_namelen = alen;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) std::uint8_t ctrl[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(int)) + PathSource::kCap];
  bool gsoMsg = segSize && len > segSize;
  bool ecnMsg = ecn != Ecn::NotEct && ecnOut_;
  bool srcMsg = from.Known();
  if (gsoMsg || ecnMsg || srcMsg) {
    // Messages one after another, each at its aligned size.
    std::size_t at = 0;
    auto add = [&](int level, int type, const void* v, std::size_t n) {
      auto* c = reinterpret_cast<cmsghdr*>(ctrl + at);
      std::memset(c, 0, CMSG_SPACE(n));
      c->cmsg_level = level;
      c->cmsg_type = type;
      c->cmsg_len = CMSG_LEN(n);
      std::memcpy(CMSG_DATA(c), v, n);
      at += CMSG_SPACE(n);
    };
    if (gsoMsg) {
      std::uint16_t s = static_cast<std::uint16_t>(segSize);
      add(SOL_UDP, UDP_SEGMENT, &s, sizeof s);
    }
    if (ecnMsg) {
      bool v4 = IsV4Destination(to);
      int tos = static_cast<int>(ecn);
      add(v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TOS : IPV6_TCLASS, &tos, sizeof tos);
    }
    if (srcMsg) {
      // Made once for the path: copied whole.
      std::memcpy(ctrl + at, from.Control(), from.ControlLen());
      at += from.ControlLen();
    }
    m.msg_control = ctrl;
    m.msg_controllen = at;
  }
  for (;;) {
    if (ops_.sendmsg(fd_, &m, 0) >= 0) return "";
    int e = errno;
    if (e == EINTR) continue;
    // A full socket buffer or device queue: the packets count as lost and
    // loss recovery sends their data again; the loop never waits here. A
    // packet over the path's limit (a size probe) is a lost probe.
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == EMSGSIZE) return "";
    if (e == EIO && gsoMsg) {
      gso_ = false;  // the device refused segmentation offload
      return SendOne(to, from, buf, len, segSize, ecn);
    }
    if (e == EINVAL && srcMsg) {
      // The address the peer reached is gone from this machine: the kernel
      // chooses until the peer's packets arrive somewhere else.
      return SendOne(to, PathSource(), buf, len, segSize, ecn);
    }
    if (e == EINVAL && ecnMsg) {
      ecnOut_ = false;  // the kernel refused the mark: send unmarked (ECN validation then stops marking)
      return SendOne(to, from, buf, len, segSize, ecn);
    }
    // Unreachable networks count as sent: the connection stays, and loss
    // recovery repeats the data once the network is back.
    if (IsUnreachable(e)) {
      if (DebugLogOn())
        DebugLog("Ignoring network unreachable error when sending to " + AddrString(to) + ": " + std::strerror(e));
      return "";
    }
    return std::string("write to UDP socket: ") + std::strerror(e);
  }
}

void Endpoint::SendVersionNegotiation(const sockaddr_storage& to, const PathSource& from, const PacketHeader& h) {
  std::uint8_t out[256];
  std::uint32_t v = kVersion1;
  std::size_t n = WriteVersionNegotiation(out, sizeof out, h.dcid, h.scid, &v, 1);
  if (n) SendOne(to, from, out, n, 0);
}

}  // namespace lk::quic
