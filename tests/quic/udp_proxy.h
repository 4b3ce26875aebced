#pragma once
// A UDP relay on 127.0.0.1 between one client and one server, with a hook per
// datagram that may drop it, and a way to inject datagrams towards the client.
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
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    server_ = a;
    server_.sin_port = htons(serverPort);
    t_ = std::thread([this] { Loop(); });
  }
  ~UdpProxy() {
    stop_ = true;
    t_.join();
    close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  void SetFilter(Filter f) {
    std::lock_guard<std::mutex> l(mu_);
    filter_ = std::move(f);
  }
  void SendToClient(const std::uint8_t* d, std::size_t n) {
    std::lock_guard<std::mutex> l(mu_);
    if (haveClient_) sendto(fd_, d, n, 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
  }

 private:
  void Loop() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      bool toServer = from.sin_port != server_.sin_port;
      std::lock_guard<std::mutex> l(mu_);
      if (toServer) {
        client_ = from;
        haveClient_ = true;
      }
      if (filter_ && !filter_(toServer, buf.data(), static_cast<std::size_t>(n))) continue;
      if (toServer) sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
      else if (haveClient_) sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in server_{}, client_{};
  bool haveClient_ = false;
  std::mutex mu_;
  Filter filter_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace lk::quic::testing
