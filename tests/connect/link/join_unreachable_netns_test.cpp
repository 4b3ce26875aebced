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
#include "support/datagram_counter.h"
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

// Datagrams to the server's addresses so far.
int toServer(lk::test::DatagramCounter& counter) {
  const auto seen = counter.byDestination();
  int n = 0;
  for (const auto& ip : kServerIPs)
    if (auto it = seen.find(ip); it != seen.end()) n += it->second;
  return n;
}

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
    o.newNode = [](const ContextPtr& ctx, const std::string& dir, std::shared_ptr<core::AnsweredPeers> answered) {
      p2p::HostTuning tuning = core::peerHostTuning();
      tuning.portMapping = false;
      tuning.dialTimeout = 1s;
      core::NodeOptions no;
      no.answered = std::move(answered);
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
  lk::test::DatagramCounter counter_{kPort};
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

  const int before = toServer(counter_);
  JoinResult r = joiner_->join("larkspan://invite?i=S1&u=http://127.0.0.1:1/&id=h1&tc=" + code);
  EXPECT_EQ(r.error, "p2pNoReply");
  EXPECT_TRUE(servers_.list().empty());
  EXPECT_GT(toServer(counter_), before);  // the join did dial them
  EXPECT_EQ(peersFile(), peersBefore);
  // Nothing is dialled afterwards: no datagram over several reconnect passes
  // (every 1 s here, at most 2 s apart for a silent peer), once a dial that
  // was in flight when the pairing went has had its time (1 s here).
  std::this_thread::sleep_for(1500ms);
  const int after = toServer(counter_);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(toServer(counter_), after);
  auto paired = facade_->IsPaired(peer);
  ASSERT_TRUE(paired.ok());
  EXPECT_FALSE(*paired);
}

TEST_F(JoinUnreachableNetns, PeerPairedBeforeTheJoinStaysPaired) {
  const std::string code = codeAt(kServerIPs);
  const std::string peer = facade_->PeerOf(code);
  ASSERT_TRUE(node_->Pair(Context::background(), code).ok());
  const std::string peersBefore = peersFile();

  const int before = toServer(counter_);
  JoinResult r = joiner_->join("larkspan://invite?i=S1&u=http://127.0.0.1:1/&id=h1&tc=" + code);
  EXPECT_EQ(r.error, "p2pNoReply");
  EXPECT_GT(toServer(counter_), before);
  EXPECT_EQ(peersFile(), peersBefore);
  auto paired = facade_->IsPaired(peer);
  ASSERT_TRUE(paired.ok());
  EXPECT_TRUE(*paired);
}

}  // namespace
}  // namespace lk::connect
