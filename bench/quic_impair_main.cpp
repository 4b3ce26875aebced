// A user-space UDP relay on loopback between one client and one server that
// impairs the path for benchmarks: each datagram is dropped with the given
// probability, the others are held for a fixed one-way delay (the round trip
// gains twice it), in order.
//   quic_impair -server HOST:PORT [-loss 0.01] [-delay-ms 10] [-seed N]
// Prints "READY <port>" (the port clients send to) and relays until it is
// signalled; then prints what it relayed and dropped on standard error.
// Datagrams waiting out their delay are bounded; beyond the bound they are
// dropped and counted apart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxWaiting = 100000;

struct Held {
  Clock::time_point due;
  std::vector<std::uint8_t> data;
};

volatile sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

bool ParseHostPort(const std::string& s, sockaddr_in& a) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(s.c_str() + colon + 1)));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) == 1;
}

int UdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  double loss = 0.01;
  long delayMs = 10;
  unsigned long seed = 1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "-server") server = v, i++;
    else if (a == "-loss") loss = std::atof(v), i++;
    else if (a == "-delay-ms") delayMs = std::atol(v), i++;
    else if (a == "-seed") seed = std::strtoul(v, nullptr, 10), i++;
    else {
      std::fprintf(stderr, "quic_impair: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  sockaddr_in serverAddr;
  if (!ParseHostPort(server, serverAddr)) {
    std::fprintf(stderr, "quic_impair: -server HOST:PORT is needed\n");
    return 2;
  }
  int front = UdpSocket(), back = UdpSocket();
  if (front < 0 || back < 0 || connect(back, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr) != 0) {
    std::perror("quic_impair: socket");
    return 1;
  }
  sockaddr_in self{}, client{};
  socklen_t sl = sizeof self;
  getsockname(front, reinterpret_cast<sockaddr*>(&self), &sl);
  bool haveClient = false;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::printf("READY %u\n", ntohs(self.sin_port));
  std::fflush(stdout);

  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> coin(0, 1);
  const auto delay = std::chrono::milliseconds(delayMs);
  std::deque<Held> up, down;  // to the server, to the client; each in due order
  unsigned long long relayed = 0, dropped = 0, overflow = 0;
  std::uint8_t buf[65536];
  while (!stop) {
    auto now = Clock::now();
    // Send what is due.
    for (auto* q : {&up, &down}) {
      while (!q->empty() && q->front().due <= now) {
        Held& h = q->front();
        if (q == &up) {
          send(back, h.data.data(), h.data.size(), 0);
        } else if (haveClient) {
          sendto(front, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
        relayed++;
        q->pop_front();
      }
    }
    Clock::time_point next = Clock::time_point::max();
    for (auto* q : {&up, &down})
      if (!q->empty() && q->front().due < next) next = q->front().due;
    timespec ts{}, *tp = nullptr;
    if (next != Clock::time_point::max()) {
      auto ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count());
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      tp = &ts;
    }
    pollfd pf[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    if (ppoll(pf, 2, tp, nullptr) < 0) continue;  // a signal
    now = Clock::now();
    for (int side = 0; side < 2; side++) {
      if (!(pf[side].revents & POLLIN)) continue;
      for (int k = 0; k < 256; k++) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(pf[side].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) break;
        if (side == 0) {
          client = from;
          haveClient = true;
        }
        if (coin(rng) < loss) {
          dropped++;
          continue;
        }
        auto& q = side == 0 ? up : down;
        if (q.size() >= kMaxWaiting) {
          overflow++;
          continue;
        }
        q.push_back(Held{now + delay, std::vector<std::uint8_t>(buf, buf + n)});
      }
    }
  }
  std::fprintf(stderr, "quic_impair: relayed %llu dropped %llu overflow %llu\n", relayed, dropped, overflow);
  close(front);
  close(back);
  return 0;
}
