// Joining an invite whose pairing code names addresses where nothing answers,
// with the real peer facade in a namespace the test makes. A counting socket
// listens on those addresses (on the namespace's loopback link) and never
// replies, so every datagram the node sends towards them is seen.
//   - a join that paired the peer itself takes the pairing back when it fails:
//     peers.json is as before and nothing is dialled afterwards;
//   - a peer paired before the join stays paired.
// Needs root for the namespace; skipped without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "base/files.h"
#include "connect/common/log.h"
#include "connect/common/servers.h"
#include "connect/link/join.h"
#include "lkp2p/node_facade.h"
#include "p2p/keys.h"
#include "p2p/peer_id.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "talvocore/core/host_factory.h"
#include "talvocore/core/peer_record.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

constexpr int kPort = 9999;
constexpr const char* kNodeIP = "10.78.0.1";
// Where the join's server claims to be; the other peer lives at kOtherIP.
const std::vector<std::string> kServerIPs = {"10.78.0.2", "10.78.0.3"};
constexpr const char* kOtherIP = "10.78.0.9";

// Counts the datagrams that arrive on kPort, by destination address.
class DatagramCounter {
 public:
  // Call inside the namespace.
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    t_ = std::thread([this] { run(); });
    return true;
  }
  ~DatagramCounter() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // Datagrams to the server's addresses so far.
  int toServer() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& ip : kServerIPs) n += counts_[ip];
    return n;
  }

 private:
  void run() {
    while (!stop_) {
      char buf[2048];
      char ctrl[256];
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctrl;
      m.msg_controllen = sizeof ctrl;
      if (::recvmsg(fd_, &m, 0) < 0) continue;
      std::string dst = "?";
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &pi.ipi_addr, text, sizeof text);
        dst = text;
      }
      std::lock_guard lock(mu_);
      ++counts_[dst];
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread t_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// Real time, with every pause a tenth as long: the invite's pauses between
// attempts and the facade's loop timers.
class FastClock : public Clock {
 public:
  MonoTime now() const override { return realClock().now(); }
  WallTime wallNow() const override { return realClock().wallNow(); }
  bool sleep(const Context* ctx, Duration d) override { return realClock().sleep(ctx, d / 10); }
};

// A pairing code of a fresh peer ID at the given addresses.
std::string codeAt(const std::vector<std::string>& ips) {
  auto id = p2p::PeerID::fromPublicKey(p2p::generateEd25519()->publicKey()).toString();
  core::PeerRecord rec{1, id, {}};
  for (const auto& ip : ips) rec.Addrs.push_back("/ip4/" + ip + "/udp/" + std::to_string(kPort) + "/quic-v1/p2p/" + id);
  return *core::PairingCode(rec);
}

class JoinUnreachableNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lk::test::netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    logOpen(dir_.file("connect.log"));
    logging_ = true;
    auto ns = lk::test::Netns::make();
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(*ns);
    std::vector<std::string> ips = kServerIPs;
    ips.insert(ips.end(), {kNodeIP, kOtherIP});
    for (const auto& ip : ips) ASSERT_FALSE(ns_->sh({"ip", "addr", "add", ip + "/32", "dev", "lo"}));

    lkp2p::NodeFacadeOptions o;
    o.clock = &clock_;
    o.newNode = [](const ContextPtr& ctx, const std::string& dir) {
      p2p::HostTuning tuning = core::peerHostTuning();
      tuning.portMapping = false;
      tuning.dialTimeout = 1s;
      core::NodeOptions no;
      no.timings.pairDialTimeout = 1s;
      no.timings.reconnectInterval = 1s;
      no.timings.reconnectDialTimeout = 1s;
      no.timings.reconnectSilentMaxPause = 2s;
      return core::NewNode(ctx, dir, {}, p2p::HostOptions{kNodeIP, 0, nullptr, true}, no, tuning);
    };
    o.relayAddress = [] { return std::string(); };
    o.identificationAddress = [] { return std::string(); };
    o.useRelay = [](const core::NodePtr&, const ContextPtr&, const std::string&) {
      return Error::New("reserve relay: refused");
    };
    bool opened = false;
    Error started;
    ns_->enter([&] {
      opened = counter_.open();
      facade_ = std::make_unique<lkp2p::NodeFacade>(std::move(o));
      started = facade_->Start(dir_.file("p2p"));
    });
    ASSERT_TRUE(opened);
    ASSERT_FALSE(started) << started.message();
    auto p = facade_->waitNode(10s);
    ASSERT_TRUE(p.ok()) << p.error().message();
    node_ = p->node;

    servers_.setPath(dir_.file("servers.json"));
    servers_.load();
    JoinDeps d;
    d.servers = &servers_;
    d.facade = facade_.get();
    d.routes = &routes_;
    d.openBrowser = [](const std::string&) {};
    joiner_ = std::make_unique<Joiner>(std::move(d));
  }
  void TearDown() override {
    joiner_.reset();
    node_.reset();
    facade_.reset();
    if (logging_) logClose();
  }

  std::string peersFile() {
    auto text = readFile(dir_.file("p2p/peers.json"), 1 << 20);
    return text ? *text : "(" + text.error().message() + ")";
  }
  std::unique_ptr<lk::test::Netns> ns_;
  DatagramCounter counter_;
  lk::test::TempDir dir_;
  FastClock clock_;
  std::unique_ptr<lkp2p::NodeFacade> facade_;
  core::NodePtr node_;
  ServerList servers_;
  BrowserRoutes routes_;
  std::unique_ptr<Joiner> joiner_;
  bool logging_ = false;
};

TEST_F(JoinUnreachableNetns, FailedJoinTakesBackThePairingItMade) {
  // Another pairing, so that peers.json exists; it stays as it is.
  ASSERT_TRUE(node_->Pair(Context::background(), codeAt({kOtherIP})).ok());
  const std::string peersBefore = peersFile();
  const std::string code = codeAt(kServerIPs);
  const std::string peer = facade_->PeerOf(code);

  const int before = counter_.toServer();
  JoinResult r = joiner_->join("larkspan://invite?i=S1&u=http://127.0.0.1:1/&id=h1&tc=" + code);
  EXPECT_EQ(r.error, "p2pNoReply");
  EXPECT_TRUE(servers_.list().empty());
  EXPECT_GT(counter_.toServer(), before);  // the join did dial them
  EXPECT_EQ(peersFile(), peersBefore);
  // Nothing is dialled afterwards: no datagram over several reconnect passes
  // (every 1 s here, at most 2 s apart for a silent peer), once a dial that
  // was in flight when the pairing went has had its time (1 s here).
  std::this_thread::sleep_for(1500ms);
  const int after = counter_.toServer();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(counter_.toServer(), after);
  auto paired = facade_->IsPaired(peer);
  ASSERT_TRUE(paired.ok());
  EXPECT_FALSE(*paired);
}

TEST_F(JoinUnreachableNetns, PeerPairedBeforeTheJoinStaysPaired) {
  const std::string code = codeAt(kServerIPs);
  const std::string peer = facade_->PeerOf(code);
  ASSERT_TRUE(node_->Pair(Context::background(), code).ok());
  const std::string peersBefore = peersFile();

  const int before = counter_.toServer();
  JoinResult r = joiner_->join("larkspan://invite?i=S1&u=http://127.0.0.1:1/&id=h1&tc=" + code);
  EXPECT_EQ(r.error, "p2pNoReply");
  EXPECT_GT(counter_.toServer(), before);
  EXPECT_EQ(peersFile(), peersBefore);
  auto paired = facade_->IsPaired(peer);
  ASSERT_TRUE(paired.ok());
  EXPECT_TRUE(*paired);
}

}  // namespace
}  // namespace lk::connect
