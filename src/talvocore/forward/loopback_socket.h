#pragma once
// The loopback sockets of forwarding: the TCP listener and UDP socket of a
// forward, the local TCP connections, and the service side's connections to
// its target. Addresses are numeric only; nothing is ever resolved.
//
// Closing under a blocked reader: wake() / stop() make every blocked call on
// the socket return (a cancel eventfd, or shutdown() for TCP connections),
// while the descriptor itself is closed only by the destructor, once no call
// can still be using it. Owners keep sockets in shared_ptrs for that reason.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace lk::forward {

// "use of closed network connection": the socket was woken for closing.
const Error& errNetClosed();
// "i/o timeout": a read limit passed.
const Error& errIOTimeout();

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string text() const;  // "127.0.0.1:5000" or "[::1]:5000"
};

// Parses a numeric "host:port" or "[host]:port".
Result<SockAddr> parseSockAddr(const std::string& addr);

class TcpConn {
 public:
  explicit TcpConn(int fd);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Connects within timeout, or until ctx ends.
  static Result<std::shared_ptr<TcpConn>> dial(const std::string& addr, const ContextPtr& ctx, Duration timeout);

  Result<std::size_t> read(char* buf, std::size_t n);  // 0 at the end of input
  // As read, without waiting: *wouldBlock (and 0) when nothing is there yet.
  Result<std::size_t> tryRead(char* buf, std::size_t n, bool* wouldBlock);
  // Waits until a read would not block (data, the end, an error, or stop()).
  void waitReadable();
  // Data short of bytes no longer wakes waitReadable (the end, an error and
  // a nearly full receive window still do); 1 puts it back, which wakes a
  // waiter for data already there.
  void setWakeThreshold(int bytes);
  Result<std::size_t> write(const char* buf, std::size_t n);  // bytes taken before any error
  // What the socket takes now without waiting (0 when full or failed: a
  // blocking write then finds the error).
  std::size_t tryWrite(const char* buf, std::size_t n);
  void closeWrite();  // FIN; reading goes on
  // Ends both directions and wakes blocked calls; the close that follows
  // later is an ordinary one.
  void stop();
  // As stop(), but the close that follows resets the connection (RST), so the
  // other end sees a failure instead of a clean end.
  void abort();
  // The connection's own and peer addresses; len 0 when the socket has none.
  SockAddr localAddr() const;
  SockAddr remoteAddr() const;

 private:
  int fd_;
};

class TcpListener {
 public:
  ~TcpListener();
  static Result<std::shared_ptr<TcpListener>> listen(const std::string& addr);
  // Waits for the next connection; errNetClosed() once woken.
  Result<std::shared_ptr<TcpConn>> accept();
  void wake();
  std::uint16_t port() const;

 private:
  TcpListener(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  int fd_;
  int wakeFd_;
};

class UdpSocket {
 public:
  ~UdpSocket();
  // Bound to addr (a forward's socket).
  static Result<std::shared_ptr<UdpSocket>> listen(const std::string& addr);
  // Connected to addr (a service's target), from an ephemeral loopback port.
  static Result<std::shared_ptr<UdpSocket>> dial(const std::string& addr);

  // Waits up to timeout (none: no limit) for one datagram. errIOTimeout() when
  // the time passed, errNetClosed() once woken. A datagram longer than n is
  // reported with its full length, so callers see it filled the buffer.
  Result<std::size_t> recvFrom(char* buf, std::size_t n, SockAddr* from, std::optional<Duration> timeout);
  Result<std::size_t> recv(char* buf, std::size_t n, std::optional<Duration> timeout) {
    return recvFrom(buf, n, nullptr, timeout);
  }
  // As recvFrom, for a burst: waits as recvFrom does for the first datagram,
  // then takes those already waiting, up to `count`, without waiting again.
  // Datagram i lands at buf + i * slot with its full length in lens[i] (above
  // slot when it did not fit) and its source in from[i]; returns how many.
  Result<std::size_t> recvBatch(char* buf, std::size_t slot, std::size_t count, std::size_t* lens, SockAddr* from,
                                std::optional<Duration> timeout);
  // Sends each payload as one datagram, in order (to `to`, or on the
  // connected socket when null), several per system call; waits for room as
  // sendTo does. Returns how many were sent before an error stopped it: the
  // error comes only when not even the first could be sent.
  Result<std::size_t> sendBatch(const std::string_view* payloads, std::size_t count, const SockAddr* to);
  // Sends one datagram; returns the bytes sent.
  Result<std::size_t> sendTo(const char* buf, std::size_t n, const SockAddr& to);
  Result<std::size_t> send(const char* buf, std::size_t n);
  void wake();
  std::uint16_t port() const;

 private:
  UdpSocket(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  int fd_;
  int wakeFd_;
};

}  // namespace lk::forward
