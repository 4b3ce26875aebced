/*
 * Loopback socket helpers: ports chosen by the kernel, waiting for a listener, one-shot exchanges
 * that read until the peer closes, a non-blocking close probe, an exchange run from bash, and a
 * UDP socket that is bound but never read.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/subprocess.h"

namespace lk::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binding port 0 makes the kernel pick the port, which getsockname reads back; the socket is
// closed at once, so another process may take the port first.
std::uint16_t freePort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to 127.0.0.1:0 failed");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

std::uint16_t freeTcpPort() { return freePort(SOCK_STREAM); }
std::uint16_t freeUdpPort() { return freePort(SOCK_DGRAM); }

bool waitForTcpPort(std::uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = loopback(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    // The deadline is checked after each failed attempt, so at least one connect is always made,
    // with 10 ms between tries.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string tcpExchange(std::uint16_t port, const std::string& bytes) {
  return tcpExchangeToEnd(port, bytes, false).got;
}

TcpExchangeEnd tcpExchangeToEnd(std::uint16_t port, const std::string& bytes, bool halfClose) {
  TcpExchangeEnd end;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    end.why = std::string("connect: ") + std::strerror(errno);
  } else {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The half-close tells a server that reads to end of input that the request is complete.
    if (halfClose) ::shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) end.got.append(buf, static_cast<std::size_t>(n));
    // A read of 0 is an orderly close and ECONNRESET also counts as closed; a read that waits out
    // the 10 s timeout is recorded in why instead.
    end.closed = n == 0 || errno == ECONNRESET;
    if (!end.closed) end.why = std::string("read: ") + std::strerror(errno);
  }
  ::close(fd);
  return end;
}

int tcpConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool peerClosed(int fd) {
  char buf[4096];
  for (;;) {
    // MSG_DONTWAIT drains what has arrived; EAGAIN means the connection is open but idle, and any
    // other error, such as a reset, counts as closed.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::string tcpExchangeFromAnotherProgram(std::uint16_t port, const std::string& bytes, std::chrono::seconds readFor) {
  // Bash opens /dev/tcp on descriptor 3, exits with 3 if that fails, writes the bytes with no
  // newline, and reads through timeout; port, bytes and seconds arrive as positional arguments, so
  // bash does not parse them as code.
  static const char* kScript =
      R"(exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 3; printf '%s' "$2" >&3; exec timeout "$3" cat <&3)";
  const std::vector<std::string> argv = {"bash", "-c", kScript, "bash", std::to_string(port), bytes,
                                         std::to_string(readFor.count())};
  // The child is given readFor plus 5 seconds, and only its stdout is returned.
  auto r = Subprocess::run(argv, {}, {}, readFor + std::chrono::seconds(5));
  return r.out;
}

SilentUdpSocket::SilentUdpSocket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel pick the port; port_ stays 0 if bind or getsockname fails.
  a.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

SilentUdpSocket::~SilentUdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentUdpSocket::quicAddr() const {
  return "/ip4/127.0.0.2/udp/" + std::to_string(port_) + "/quic-v1";
}

}  // namespace lk::test
