// The app's descriptors stay where an fd_set holds them: the UPnP client
// waits on its socket with select(), and glibc aborts the process for a
// descriptor of FD_SETSIZE or more.
#include "connect/app/descriptor_limit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "p2p/port_mapping.h"
#include "support/netns.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

// Answers SSDP searches on the namespace's link with `location` until stopped.
class SsdpAnswerer {
 public:
  SsdpAnswerer(const std::string& linkAddr, const std::string& location) : location_(location) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1900);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ip_mreq mreq{};
    ::inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
    ::inet_pton(AF_INET, linkAddr.c_str(), &mreq.imr_interface);
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    t_ = std::thread([this] { run(); });
  }
  ~SsdpAnswerer() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool answered() const { return answered_; }

 private:
  void run() {
    char buf[2048];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || std::string(buf, static_cast<std::size_t>(n)).rfind("M-SEARCH", 0) != 0) continue;
      std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: " + location_ +
                           "\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
      if (::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len) > 0)
        answered_ = true;
    }
  }
  std::string location_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false}, answered_{false};
  std::thread t_;
};

// A gateway on loopback whose connections stall: its accept queue is full
// and never read, so a further connect's SYN is dropped until it gives up.
struct StalledGateway {
  int listener = -1;
  std::vector<int> fillers;
  std::uint16_t port = 0;

  bool open() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return false;
    port = ntohs(sa.sin_port);
    for (int i = 0; i < 2; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(fd);
    }
    return true;
  }
  ~StalledGateway() {
    for (int fd : fillers) ::close(fd);
    if (listener >= 0) ::close(listener);
  }
};

// Exit codes of the child below besides 0 (the attempt failed as it should).
enum ChildExit { kSetUp = 3, kNoAnswer = 4, kMapped = 5 };

// In a child: the limit as the app sets it from a system that gives the
// hard limit, a namespace whose only gateway stalls, descriptors taken up
// to a few short of the soft limit, then one port-mapping attempt.
[[noreturn]] void mapWithDescriptorsFilled() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  keepDescriptorsBelowFdSetSize();
  ::getrlimit(RLIMIT_NOFILE, &lim);

  auto ns = test::Netns::make();
  if (!ns.ok()) {
    std::fprintf(stderr, "%s\n", ns.error().message().c_str());
    std::_Exit(kSetUp);
  }
  // A link with the default route (so the mapper asks) and no gateway
  // address (so NAT-PMP has nobody to ask).
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
        {"ip", "link", "set", "d1", "up"},
        {"ip", "link", "set", "d0", "up"},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "d0"},
        {"ip", "route", "add", "default", "dev", "d0"}}) {
    if (Error e = (*ns)->sh(cmd)) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      std::_Exit(kSetUp);
    }
  }
  int code = 0;
  (*ns)->enter([&] {
    StalledGateway gw;
    if (!gw.open()) {
      code = kSetUp;
      return;
    }
    SsdpAnswerer ssdp("10.77.0.1", "http://127.0.0.1:" + std::to_string(gw.port) + "/rootDesc.xml");
    if (!ssdp.ok()) {
      code = kSetUp;
      return;
    }
    std::vector<int> held;
    int fd;
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && static_cast<rlim_t>(fd) < lim.rlim_cur - 6)
      held.push_back(fd);
    if (fd >= 0) ::close(fd);

    p2p::PortMapper::Options o;
    o.port = 4001;
    o.discoverMs = 300;
    p2p::PortMapper m(o);
    if (Error e = m.Start()) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      code = kSetUp;
      return;
    }
    for (int i = 0; i < 200 && !ssdp.answered(); i++) std::this_thread::sleep_for(50ms);
    // Stop returns once the attempt under way has ended.
    m.Stop();
    code = !ssdp.answered() ? kNoAnswer : m.Mapped() ? kMapped : 0;
    for (int h : held) ::close(h);
  });
  std::_Exit(code);
}

TEST(DescriptorLimitNetns, PortMappingWithEveryDescriptorTakenFailsWithoutAborting) {
  if (std::string why = test::netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= FD_SETSIZE) GTEST_SKIP() << "the hard limit of open files is within an fd_set here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(mapWithDescriptorsFilled(), ::testing::ExitedWithCode(0), "");
}

TEST(DescriptorLimit, TheSoftLimitIsLoweredToFdSetSizeAndNeverRaised) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t soft, want;
  } cases[] = {
      {saved.rlim_max, std::min<rlim_t>(saved.rlim_max, FD_SETSIZE)},
      {std::min<rlim_t>(saved.rlim_max, 256), std::min<rlim_t>(saved.rlim_max, 256)},
  };
  for (const Case& c : cases) {
    rlimit lim = saved;
    lim.rlim_cur = c.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    keepDescriptorsBelowFdSetSize();
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, c.want) << "soft limit " << c.soft;
    EXPECT_EQ(lim.rlim_max, saved.rlim_max);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace lk::connect
