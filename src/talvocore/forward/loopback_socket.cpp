/*
 * Blocking TCP and UDP sockets on numeric IP addresses, built on Linux system calls. TcpConn wraps
 * one connected stream socket; TcpListener and UdpSocket pair their socket with an eventfd, so
 * wake() from another thread ends a blocked accept, receive or send with errNetClosed(). Dials
 * check the address with validLoopbackAddr before parsing it, while listeners only parse it. Each
 * object owns its descriptors and closes them in its destructor, so an error return after the
 * object is built still releases them.
 */
#include "talvocore/forward/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/text.h"
#include "talvocore/forward/registry.h"

namespace lk::forward {

// Built once on first use; every call returns the same object by reference.
const Error& errNetClosed() {
  static const Error e = Error::Marker("use of closed network connection");
  return e;
}

const Error& errIOTimeout() {
  static const Error e = Error::Marker("i/o timeout");
  return e;
}

namespace {

// A forwarded UDP flow arrives in bursts faster than one thread turns each
// datagram around; the kernel's default queue (a few dozen datagrams) would
// drop them. The system's maximum still caps what is granted.
constexpr int kUdpReceiveBuffer = 4 << 20;

// The result is ignored: a refused or reduced buffer leaves the socket usable.
void raiseReceiveBuffer(int fd) {
  int size = kUdpReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Adds 1 to the eventfd counter; poll only needs the counter nonzero to report it readable, so the
// write's result is dropped.
void signalFd(int fd) {
  std::uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

// Turns off Nagle's algorithm so small forwarded writes leave at once instead of waiting to be
// merged.
void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// No value gives -1, which poll takes as no limit; otherwise the time is rounded up to whole
// milliseconds, so 1.2 ms waits 2 ms, then clamped to 0 through 2^30 to fit an int.
int pollMs(std::optional<Duration> timeout) {
  if (!timeout) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1 << 30));
}

// Waits until fd is readable or wakeFd is signalled. 1: readable, 0: time-out,
// or an error (errNetClosed() when woken).
Result<int> waitReadable(int fd, int wakeFd, std::optional<Duration> timeout) {
  // The wake descriptor is watched alongside fd; this function never reads its counter, so once
  // signalled it stays readable and every later wait returns errNetClosed() at once.
  pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  MonoTime end = timeout ? std::chrono::steady_clock::now() + *timeout : MonoTime{};
  for (;;) {
    std::optional<Duration> left;
    // The time left is recomputed on each pass, so restarting after EINTR does not lengthen the
    // total wait.
    if (timeout) left = std::max(Duration::zero(), end - std::chrono::steady_clock::now());
    int r = ::poll(p, 2, pollMs(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(errno, "poll");
    }
    // A wake takes priority over data that became readable at the same moment.
    if (p[1].revents) return errNetClosed();
    if (r == 0) return 0;
    return 1;
  }
}

Result<int> newSocket(int family, int type) {
  // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Errno(errno, "socket");
  return fd;
}

Result<int> newWakeFd() {
  // Starts at zero, meaning not signalled; non-blocking so a signalling write never blocks the
  // waker.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error::Errno(errno, "eventfd");
  return fd;
}

Error opError(std::string_view op, const std::string& addr, int code) {
  return Error::Errno(code, format("{} {}", op, addr));
}

}  // namespace

// IPv4 gives host:port; any other family is read as IPv6 and bracketed, as "[::1]:8080".
std::string SockAddr::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return format("{}:{}", host, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return format("[{}]:{}", host, ntohs(a->sin6_port));
}

// Host names are never resolved: only text that inet_pton accepts as IPv4 or IPv6 succeeds.
Result<SockAddr> parseSockAddr(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp.ok()) return hp.error();
  const std::string& port = hp->second;
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return Error::New("invalid port in " + quote(addr));
  }
  SockAddr sa;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa.ss);
  // IPv4 is tried first; len records which structure was filled and is what bind, connect and
  // sendto are given.
  if (inet_pton(AF_INET, hp->first.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(p));
    sa.len = sizeof(sockaddr_in);
    return sa;
  }
  if (inet_pton(AF_INET6, hp->first.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(p));
    sa.len = sizeof(sockaddr_in6);
    return sa;
  }
  // Only the dial paths check for loopback, through validLoopbackAddr; the listen paths reach this
  // parse directly.
  return Error::New("only numeric loopback IP is allowed: " + quote(addr));
}

// --- TcpConn ---

TcpConn::TcpConn(int fd) : fd_(fd) { setNoDelay(fd); }
// The connection owns fd_ and closes it here.
TcpConn::~TcpConn() { closeFd(fd_); }

// The socket is non-blocking only for the connect, so the wait can be bounded and cancelled; once
// connected it is switched back to blocking for read and write.
Result<std::shared_ptr<TcpConn>> TcpConn::dial(const std::string& addr, const ContextPtr& ctx, Duration timeout) {
  if (Error e = validLoopbackAddr(addr)) return e;
  auto sa = parseSockAddr(addr);
  if (!sa.ok()) return sa.error();
  auto fd = newSocket(sa->ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK);
  if (!fd.ok()) return fd.error();
  // Made before connect, so each error return below closes the descriptor through the destructor.
  auto conn = std::make_shared<TcpConn>(*fd);
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) {
    if (errno != EINPROGRESS) return opError("dial tcp", addr, errno);
    MonoTime end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The context is checked before the time-out on every slice, so a cancellation returns the
      // context's error.
      if (ctx && ctx->done()) return ctx->err();
      auto left = end - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return wrapf(format("dial tcp {}", addr), errIOTimeout());
      // Short slices so that a cancelled context is seen promptly.
      pollfd p{*fd, POLLOUT, 0};
      // With 120 ms left the slices are 50, 50 and 20 ms; EINTR and an empty poll both simply
      // loop.
      int r = ::poll(&p, 1, std::min(pollMs(left), 50));
      if (r < 0 && errno != EINTR) return Error::Errno(errno, "poll");
      if (r > 0) break;
    }
    int err = 0;
    // Writable only means the attempt finished; SO_ERROR tells whether it succeeded or was
    // refused.
    socklen_t len = sizeof err;
    ::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return opError("dial tcp", addr, err);
  }
  int flags = ::fcntl(*fd, F_GETFL);
  ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return conn;
}

// Blocks until data arrives; 0 means the peer ended its side of the stream.
Result<std::size_t> TcpConn::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return Error::Errno(errno, "read tcp");
  }
}

// Never blocks; wouldBlock tells "nothing queued yet" apart from the 0 that means end of stream.
Result<std::size_t> TcpConn::tryRead(char* buf, std::size_t n, bool* wouldBlock) {
  *wouldBlock = false;
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *wouldBlock = true;
      return std::size_t{0};
    }
    return Error::Errno(errno, "read tcp");
  }
}

// Waits with no time limit for data, end of stream or an error; a poll error other than EINTR just
// returns.
void TcpConn::waitReadable() {
  pollfd p{fd_, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void TcpConn::setWakeThreshold(int bytes) {
  // TCP wakes readers only for SO_RCVLOWAT bytes; lowering it signals data
  // already queued at once. It fails only on a closed descriptor.
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

// Loops until all n bytes are sent; MSG_NOSIGNAL turns a closed peer into an EPIPE error instead
// of a SIGPIPE.
Result<std::size_t> TcpConn::write(const char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::send(fd_, buf + done, n - done, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (done > 0) return done;  // the caller sees a short write and stops
      return Error::Errno(errno, "write tcp");
    }
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// Sends only what fits now; returns 0 both when the buffer is full and on any error other than
// EINTR.
std::size_t TcpConn::tryWrite(const char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return 0;
  }
}

// Half-close: sends FIN while reads stay open for the peer's remaining data.
void TcpConn::closeWrite() { ::shutdown(fd_, SHUT_WR); }

// Shutting both directions wakes threads blocked on this connection; the descriptor stays open
// until destruction.
void TcpConn::stop() { ::shutdown(fd_, SHUT_RDWR); }

void TcpConn::abort() {
  // Linger on with a zero time makes the later close reset the connection instead of closing it
  // gracefully.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // Wakes our own readers without sending a FIN; the close sends the RST.
  ::shutdown(fd_, SHUT_RD);
}

// When getsockname fails, len is set to 0, so callers get an empty address.
SockAddr TcpConn::localAddr() const {
  SockAddr a;
  a.len = sizeof a.ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.ss), &a.len) != 0) a.len = 0;
  return a;
}

SockAddr TcpConn::remoteAddr() const {
  SockAddr a;
  a.len = sizeof a.ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a.ss), &a.len) != 0) a.len = 0;
  return a;
}

// --- TcpListener ---

TcpListener::~TcpListener() {
  closeFd(fd_);
  closeFd(wakeFd_);
}

// SO_REUSEADDR lets a port still in TIME_WAIT be bound again at once.
Result<std::shared_ptr<TcpListener>> TcpListener::listen(const std::string& addr) {
  auto sa = parseSockAddr(addr);
  if (!sa.ok()) return sa.error();
  auto fd = newSocket(sa->ss.ss_family, SOCK_STREAM);
  if (!fd.ok()) return fd.error();
  auto wfd = newWakeFd();
  if (!wfd.ok()) {
    closeFd(*fd);
    return wfd.error();
  }
  // The listener owns both descriptors from here, so a failing bind or listen closes them.
  std::shared_ptr<TcpListener> l(new TcpListener(*fd, *wfd));
  int one = 1;
  ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) return opError("listen tcp", addr, errno);
  if (::listen(*fd, SOMAXCONN) != 0) return opError("listen tcp", addr, errno);
  return l;
}

Result<std::shared_ptr<TcpConn>> TcpListener::accept() {
  for (;;) {
    auto w = waitReadable(fd_, wakeFd_, std::nullopt);
    if (!w.ok()) return w.error();
    // The accepted socket ends up blocking, like a dialled TcpConn.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      int flags = ::fcntl(c, F_GETFL);
      ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK);
      return std::make_shared<TcpConn>(c);
    }
    // Transient failures (the peer gave up, descriptors short) do not end the listener.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // On a descriptor or memory shortage it pauses 50 ms watching only the wake descriptor,
      // passed as both arguments, then retries; a wake during the pause ends accept.
      auto slept = waitReadable(wakeFd_, wakeFd_, std::chrono::milliseconds(50));
      if (!slept.ok()) return slept.error();
      continue;
    }
    return Error::Errno(errno, "accept");
  }
}

// Ends any blocked accept with errNetClosed(), and every later one.
void TcpListener::wake() { signalFd(wakeFd_); }

// Gives the bound port, which tells the kernel's choice after binding port 0; if getsockname
// fails, ss stays zeroed and the result is 0.
std::uint16_t TcpListener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// --- UdpSocket ---

UdpSocket::~UdpSocket() {
  closeFd(fd_);
  closeFd(wakeFd_);
}

// The socket is non-blocking, so every wait goes through poll together with the wake descriptor;
// the buffer is raised before bind.
Result<std::shared_ptr<UdpSocket>> UdpSocket::listen(const std::string& addr) {
  auto sa = parseSockAddr(addr);
  if (!sa.ok()) return sa.error();
  auto fd = newSocket(sa->ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK);
  if (!fd.ok()) return fd.error();
  auto wfd = newWakeFd();
  if (!wfd.ok()) {
    closeFd(*fd);
    return wfd.error();
  }
  std::shared_ptr<UdpSocket> s(new UdpSocket(*fd, *wfd));
  raiseReceiveBuffer(*fd);
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) return opError("listen udp", addr, errno);
  return s;
}

// A connected UDP socket: send() goes to addr, and the kernel drops datagrams from other sources.
Result<std::shared_ptr<UdpSocket>> UdpSocket::dial(const std::string& addr) {
  if (Error e = validLoopbackAddr(addr)) return e;
  auto sa = parseSockAddr(addr);
  if (!sa.ok()) return sa.error();
  auto fd = newSocket(sa->ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK);
  if (!fd.ok()) return fd.error();
  auto wfd = newWakeFd();
  if (!wfd.ok()) {
    closeFd(*fd);
    return wfd.error();
  }
  std::shared_ptr<UdpSocket> s(new UdpSocket(*fd, *wfd));
  raiseReceiveBuffer(*fd);
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) return opError("dial udp", addr, errno);
  return s;
}

Result<std::size_t> UdpSocket::recvFrom(char* buf, std::size_t n, SockAddr* from, std::optional<Duration> timeout) {
  MonoTime end = timeout ? std::chrono::steady_clock::now() + *timeout : MonoTime{};
  for (;;) {
    SockAddr tmp;
    tmp.len = sizeof tmp.ss;
    // MSG_TRUNC makes recvfrom return the full datagram length even past n, so a 2000-byte
    // datagram read into 1500 bytes returns 2000.
    ssize_t r = ::recvfrom(fd_, buf, n, MSG_TRUNC, reinterpret_cast<sockaddr*>(&tmp.ss), &tmp.len);
    if (r >= 0) {
      if (from) *from = tmp;
      return static_cast<std::size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::Errno(errno, "read udp");
    std::optional<Duration> left;
    if (timeout) left = std::max(Duration::zero(), end - std::chrono::steady_clock::now());
    auto w = waitReadable(fd_, wakeFd_, left);
    if (!w.ok()) return w.error();
    // No timeout waits until data or a wake; an expired one returns errIOTimeout().
    if (*w == 0) return errIOTimeout();
  }
}

// Receives up to 64 datagrams per call into count slots of slot bytes each; buf must hold count
// times slot bytes, and lens and from need count entries.
Result<std::size_t> UdpSocket::recvBatch(char* buf, std::size_t slot, std::size_t count, std::size_t* lens,
                                        SockAddr* from, std::optional<Duration> timeout) {
  constexpr std::size_t kMaxBatch = 64;
  count = std::min(count, kMaxBatch);
  mmsghdr msgs[kMaxBatch];
  iovec iovs[kMaxBatch];
  MonoTime end = timeout ? std::chrono::steady_clock::now() + *timeout : MonoTime{};
  for (;;) {
    for (std::size_t i = 0; i < count; i++) {
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      iovs[i] = {buf + i * slot, slot};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      // Reset on every attempt because the kernel overwrites msg_namelen with the sender's address
      // length.
      from[i].len = sizeof from[i].ss;
      msgs[i].msg_hdr.msg_name = &from[i].ss;
      msgs[i].msg_hdr.msg_namelen = from[i].len;
    }
    int r = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (r > 0) {
      for (int i = 0; i < r; i++) {
        from[i].len = msgs[i].msg_hdr.msg_namelen;
        lens[i] = msgs[i].msg_len;
        // recvmmsg reports the bytes stored; a cut datagram must not pass
        // for one that fitted.
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) lens[i] = slot + 1;
      }
      // Only the first r entries of lens and from are filled.
      return static_cast<std::size_t>(r);
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::Errno(errno, "read udp");
    std::optional<Duration> left;
    if (timeout) left = std::max(Duration::zero(), end - std::chrono::steady_clock::now());
    auto w = waitReadable(fd_, wakeFd_, left);
    if (!w.ok()) return w.error();
    if (*w == 0) return errIOTimeout();
  }
}

// Sends in rounds of at most 64 datagrams to one destination, or to the connected peer when to is
// null. Once some have gone, an error or a wake returns the count sent so far instead of an error.
Result<std::size_t> UdpSocket::sendBatch(const std::string_view* payloads, std::size_t count, const SockAddr* to) {
  constexpr std::size_t kMaxBatch = 64;
  mmsghdr msgs[kMaxBatch];
  iovec iovs[kMaxBatch];
  std::size_t sent = 0;
  while (sent < count) {
    std::size_t n = std::min(count - sent, kMaxBatch);
    for (std::size_t i = 0; i < n; i++) {
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      iovs[i] = {const_cast<char*>(payloads[sent + i].data()), payloads[sent + i].size()};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (to) {
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to->ss);
        msgs[i].msg_hdr.msg_namelen = to->len;
      }
    }
    // sendmmsg may send fewer than n; the next round starts at the first unsent one.
    int r = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Socket buffer full: wait for room, but never past a wake.
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
      // Waits in one-second slices; room or a time-out both loop back to retry, and only a wake
      // stops the wait.
      if (::poll(p, 2, 1000) > 0 && p[1].revents) {
        if (sent > 0) return sent;
        return errNetClosed();
      }
      continue;
    }
    if (sent > 0) return sent;
    return Error::Errno(errno, "write udp");
  }
  return sent;
}

// The same full-buffer wait as sendBatch, for one datagram to an explicit address.
Result<std::size_t> UdpSocket::sendTo(const char* buf, std::size_t n, const SockAddr& to) {
  for (;;) {
    ssize_t r = ::sendto(fd_, buf, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Socket buffer full: wait for room, but never past a wake.
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(p, 2, 1000) > 0 && p[1].revents) return errNetClosed();
      continue;
    }
    return Error::Errno(errno, "write udp");
  }
}

// For a socket from dial(), whose destination connect fixed.
Result<std::size_t> UdpSocket::send(const char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(p, 2, 1000) > 0 && p[1].revents) return errNetClosed();
      continue;
    }
    return Error::Errno(errno, "write udp");
  }
}

void UdpSocket::wake() { signalFd(wakeFd_); }

// Same as TcpListener::port(): the bound port, or 0 when getsockname fails.
std::uint16_t UdpSocket::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace lk::forward
