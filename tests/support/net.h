#pragma once
// Loopback port helpers for tests. Ports come from the kernel (bind to port 0
// on 127.0.0.1), so tests running side by side do not collide.
#include <chrono>
#include <cstdint>
#include <string>

namespace lk::test {

// A port that was free on 127.0.0.1 a moment ago (TCP or UDP).
std::uint16_t freeTcpPort();
std::uint16_t freeUdpPort();

// Connects to 127.0.0.1:port until it succeeds or limit passes: true when a
// listener answered.
bool waitForTcpPort(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends bytes to 127.0.0.1:port and reads until the other side closes (each
// read waits 10 s at most); "" when the connection fails.
std::string tcpExchange(std::uint16_t port, const std::string& bytes);

// A connection to 127.0.0.1:port (close-on-exec, blocking); -1 when it fails.
int tcpConnect(std::uint16_t port);

// Whether the other end has closed the connection (or reset it), as far as
// has arrived: what waits is read and dropped, nothing is waited for.
bool peerClosed(int fd);

// As tcpExchange, half-closing after the bytes when asked, and telling how
// the exchange ended: `closed` when the other side closed or reset the
// connection, not when a read waited out its 10 s or the connect failed.
struct TcpExchangeEnd {
  std::string got;
  bool closed = false;
  std::string why;  // what ended it otherwise
};
TcpExchangeEnd tcpExchangeToEnd(std::uint16_t port, const std::string& bytes, bool halfClose);

// As tcpExchange, but from another program (bash's /dev/tcp), as a browser or
// any other local program would connect: sends bytes and reads until the
// other side closes or readFor passes.
std::string tcpExchangeFromAnotherProgram(std::uint16_t port, const std::string& bytes,
                                          std::chrono::seconds readFor = std::chrono::seconds(10));

// A UDP socket on 127.0.0.2 that never reads: it stands for a LAN address seen
// from another network, where a dial hears nothing until it gives up.
class SilentUdpSocket {
 public:
  SilentUdpSocket();
  ~SilentUdpSocket();
  SilentUdpSocket(const SilentUdpSocket&) = delete;
  SilentUdpSocket& operator=(const SilentUdpSocket&) = delete;
  // 0 when the socket could not be made.
  std::uint16_t port() const { return port_; }
  // "/ip4/127.0.0.2/udp/<port>/quic-v1"
  std::string quicAddr() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace lk::test
