#pragma once
// A loopback HTTP peer for fuzz targets: every connection gets the bytes set
// last, whatever it asked, and then the end of the stream. One listener per
// process, on a port the kernel picks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

namespace fuzz {

class RawResponder {
 public:
  RawResponder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      __builtin_trap();
    port_ = ntohs(sa.sin_port);
    std::thread([this] { run(); }).detach();  // lives as long as the process
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(std::string bytes) {
    std::lock_guard lk(mu_);
    bytes_ = std::move(bytes);
  }

 private:
  // Waits for readable input up to ms; false on time-out or error.
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  void run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      // The request head and as much body as it announces (bounded).
      while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536 && readable(c, 1000)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string out;
      {
        std::lock_guard lk(mu_);
        out = bytes_;
      }
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // Let the client read everything before the socket goes.
      while (readable(c, 1000) && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string bytes_;
};

}  // namespace fuzz
