#pragma once
// A UDP relay on 127.0.0.1 between one client and one server, with a hook per
// datagram that may drop it, a way to inject datagrams towards the client, and
// a rebinding of its server-facing socket (the server sees a new address, as
// after a NAT rebinding).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lk::quic::testing {

class UdpProxy {
 public:
  // toServer: the datagram travels from the client to the server. Return false to drop it.
  using Filter = std::function<bool(bool toServer, const std::uint8_t* d, std::size_t n)>;

  explicit UdpProxy(std::uint16_t serverPort) {
    clientFd_ = Bound(&port_);
    serverFd_ = Bound(nullptr);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(serverPort);
    t_ = std::thread([this] { Loop(); });
  }
  ~UdpProxy() {
    stop_ = true;
    t_.join();
    close(clientFd_);
    close(serverFd_);
  }
  std::uint16_t Port() const { return port_; }
  void SetFilter(Filter f) {
    std::lock_guard<std::mutex> l(mu_);
    filter_ = std::move(f);
  }
  void SendToClient(const std::uint8_t* d, std::size_t n) {
    std::lock_guard<std::mutex> l(mu_);
    if (haveClient_) sendto(clientFd_, d, n, 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
  }
  // From now on the server sees the client at a new port.
  void Rebind() {
    std::lock_guard<std::mutex> l(mu_);
    close(serverFd_);
    serverFd_ = Bound(nullptr);
  }

 private:
  static int Bound(std::uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    if (port) *port = ntohs(a.sin_port);
    return fd;
  }
  void Loop() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p[2];
      {
        std::lock_guard<std::mutex> l(mu_);
        p[0] = {clientFd_, POLLIN, 0};
        p[1] = {serverFd_, POLLIN, 0};
      }
      if (poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if (!(p[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        bool toServer = i == 0;
        std::lock_guard<std::mutex> l(mu_);
        if (toServer) {
          client_ = from;
          haveClient_ = true;
        }
        if (filter_ && !filter_(toServer, buf.data(), static_cast<std::size_t>(n))) continue;
        if (toServer) sendto(serverFd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
        else if (haveClient_) sendto(clientFd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
      }
    }
  }
  int clientFd_ = -1, serverFd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in server_{}, client_{};
  bool haveClient_ = false;
  std::mutex mu_;
  Filter filter_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace lk::quic::testing
