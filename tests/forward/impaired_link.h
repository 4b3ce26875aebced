/*
 * Relays UDP datagrams between one client and one server on loopback, adding delay, loss and
 * reordering. A background thread polls two sockets: datagrams arriving on the client-facing
 * socket go out through the server socket to the server port, and replies go back to the address
 * the client last sent from. Each datagram that is not dropped waits in a priority queue keyed by
 * its release time, and is sent once that time has passed. Only the loop thread touches the queue
 * and the random generator. The counters are atomic so that the test thread can read them while
 * the link runs.
 */
#pragma once
// A UDP relay on 127.0.0.1 between one client and one server that impairs the
// path in both directions: each datagram is held for a delay, some are lost,
// and some are held a little longer so that they arrive after later ones.
// Randomness comes from a seeded generator; the held datagrams are bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace lk::forward::test {

struct Impairment {
  // Each direction adds this delay separately, so a round trip takes about twice as long.
  std::chrono::microseconds delay{20000};  // one way
  double loss = 0.01;
  // These datagrams wait an extra `reorderExtra`, so a datagram received up to 3 ms later can be
  // sent before them.
  double reorder = 0.01;                      // share of datagrams held longer
  std::chrono::microseconds reorderExtra{3000};
  // The same seed gives the same loss and reorder choices for the same sequence of datagrams.
  std::uint64_t seed = 1;
};

class ImpairedLink {
 public:
  // Both sockets bind to ephemeral loopback ports. `port_` is the one a client sends to, and the
  // server sees datagrams coming from the other socket.
  ImpairedLink(std::uint16_t serverPort, Impairment imp) : imp_(imp), rng_(imp.seed) {
    clientFd_ = bound(&port_);
    serverFd_ = bound(nullptr);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(serverPort);
    t_ = std::thread([this] { loop(); });
  }
  // `stop_` is noticed within one poll wait of at most 20 ms. The sockets are closed only after
  // the join, so the thread never uses a closed descriptor.
  ~ImpairedLink() {
    stop_ = true;
    t_.join();
    ::close(clientFd_);
    ::close(serverFd_);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t reordered() const { return reordered_; }
  std::uint64_t carried() const { return carried_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Once this many datagrams are held, each new one is counted as dropped.
  static constexpr std::size_t kMaxHeld = 65536;

  struct Held {
    Clock::time_point at;
    std::uint64_t seq;
    bool toServer;
    std::vector<std::uint8_t> data;
    // `priority_queue` keeps its largest element on top, so the comparison is reversed to put the
    // earliest release time on top. The sequence number breaks ties so that datagrams due at the
    // same time go out in arrival order.
    bool operator<(const Held& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  static int bound(std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asks for 8 MiB send and receive buffers; the kernel may grant less.
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    if (port) *port = ntohs(a.sin_port);
    return fd;
  }

  // A probability of 0 draws nothing, so zero settings leave the random sequence untouched.
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  void take(int fd, bool toServer, std::vector<std::uint8_t>& buf) {
    // At most 256 datagrams are read per call, so a busy direction returns to the loop where the
    // other socket and `release` get their turn.
    for (int i = 0; i < 256; i++) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      // With `MSG_DONTWAIT`, an empty socket ends the batch, and so does a zero-length datagram.
      if (n <= 0) return;
      if (toServer) {
        // The most recent sender on the client socket becomes the destination for the server's
        // replies.
        client_ = from;
        haveClient_ = true;
      }
      // The loss draw comes first, so every received datagram consumes one random number even when
      // the queue is full.
      if (chance(imp_.loss) || held_.size() >= kMaxHeld) {
        dropped_++;
        continue;
      }
      auto at = Clock::now() + imp_.delay;
      if (chance(imp_.reorder)) {
        at += imp_.reorderExtra;
        reordered_++;
      }
      held_.push(Held{at, seq_++, toServer, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
    }
  }

  void release() {
    auto now = Clock::now();
    // Sends every datagram that is due in one pass. `h` refers to the top of the queue, so the pop
    // has to come after the send.
    while (!held_.empty() && held_.top().at <= now) {
      const Held& h = held_.top();
      if (h.toServer) {
        ::sendto(serverFd_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
      } else if (haveClient_) {
        ::sendto(clientFd_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
      }
      carried_++;
      held_.pop();
    }
  }

  void loop() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      // The wait is capped at 20 ms so that `stop_` is noticed, and shortened to the next release
      // time. For example, a datagram due in 7 ms gives a wait of 7, and an overdue one gives 0.
      int wait = 20;
      if (!held_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held_.top().at - Clock::now()).count();
        wait = static_cast<int>(std::clamp<long long>(left, 0, 20));
      }
      pollfd p[2] = {{clientFd_, POLLIN, 0}, {serverFd_, POLLIN, 0}};
      if (::poll(p, 2, wait) > 0) {
        if (p[0].revents & POLLIN) take(clientFd_, true, buf);
        if (p[1].revents & POLLIN) take(serverFd_, false, buf);
      }
      release();
    }
  }

  Impairment imp_;
  std::mt19937_64 rng_;
  int clientFd_ = -1, serverFd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in server_{}, client_{};
  bool haveClient_ = false;
  std::priority_queue<Held> held_;
  std::uint64_t seq_ = 0;
  std::atomic<std::uint64_t> dropped_{0}, reordered_{0}, carried_{0};
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace lk::forward::test
