// Hostile peers run the direct-connection upgrade against a node over relayed
// connections, naming many addresses; a counting socket listens on every one
// of them (all on the loopback link of a namespace the test makes), so each
// datagram the node sends towards them is seen.
//   - strangers get no answer, whichever side dialled the relayed connection;
//   - a paired peer on a relayed connection it dialled itself gets none
//     either (the side that accepted starts, the side that dialled answers);
//   - a paired peer on a connection the node dialled gets answers, but the
//     node dials only plausible addresses, a few per attempt, and refuses
//     attempts beyond its limit per minute.
// Needs root for the namespace; skipped without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "core/fake_relay.h"
#include "core/node_env.h"
#include "p2p/hole_punch.h"
#include "p2p/nat_services.h"
#include "support/datagram_counter.h"
#include "support/netns.h"
#include "talvocore/core/host_factory.h"

namespace lk::core::test {
namespace {

constexpr int kTargetPort = 9999;
constexpr int kTargets = 40;

std::string target(int i) { return "10.61.0." + std::to_string(i); }

// The addresses every hostile exchange names: some that are never a peer's
// (loopback, unspecified, multicast, the node's own), then kTargets more.
std::vector<p2p::Multiaddr> namedAddrs(const p2p::Multiaddr& nodeOwn) {
  std::vector<p2p::Multiaddr> out{nodeOwn};
  for (std::string ip : {"127.0.0.1", "0.0.0.0", "224.0.0.1", "169.254.1.1"})
    out.push_back(*p2p::Multiaddr::parse("/ip4/" + ip + "/udp/" + std::to_string(kTargetPort) + "/quic-v1"));
  for (int i = 1; i <= kTargets; ++i)
    out.push_back(*p2p::Multiaddr::parse("/ip4/" + target(i) + "/udp/" + std::to_string(kTargetPort) + "/quic-v1"));
  return out;
}

// One exchange as the starting side on the relayed connection to `to`:
// CONNECT with addrs, then SYNC once the node answered. True when it answered.
bool exchange(p2p::Host& from, const p2p::PeerID& to, const std::vector<p2p::Multiaddr>& addrs) {
  p2p::DialOptions o;
  o.allowLimited = true;
  auto s = from.NewStream(Context::withTimeout(Context::background(), 5s), to, {std::string(p2p::kDcutrProtocol)}, o);
  if (!s) return false;
  (void)(*s)->SetDeadline(deadlineIn(3s));
  auto write = [&](const p2p::HolePunchMsg& m) {
    Bytes b = p2p::delimited(p2p::encodeHolePunch(m));
    return !(*s)->Write(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
  };
  bool answered = false;
  if (write({false, addrs})) {
    p2p::BufferedReader r(p2p::ioOf(**s).read);
    auto reply = r.readDelimited(p2p::kMaxNatMessage);
    answered = reply.ok() && p2p::decodeHolePunch(*reply).ok();
    (void)write({true, {}});  // sent either way, as an attacker would
  }
  std::this_thread::sleep_for(200ms);
  (*s)->Reset();
  return answered;
}

TEST(HolePunchHostileNetns, StrangersGetNoPunchesAndPairedPeersOnlyBoundedOnes) {
  if (auto why = lk::test::netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto ns = lk::test::Netns::make();
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  for (const char* a : {"10.60.0.1/32", "10.60.0.2/32", "10.60.0.3/32"})
    ASSERT_FALSE((*ns)->sh({"ip", "addr", "add", a, "dev", "lo"}));
  for (int i = 1; i <= kTargets; ++i)
    ASSERT_FALSE((*ns)->sh({"ip", "addr", "add", target(i) + "/32", "dev", "lo"}));

  lk::test::DatagramCounter counter(kTargetPort);
  std::unique_ptr<FakeRelay> relay;
  lk::test::TempDir dir;
  auto nodeCtx = Context::withCancel(Context::background());
  NodePtr node;
  std::vector<std::shared_ptr<p2p::QuicHost>> hostile;
  bool opened = false;
  (*ns)->enter([&] {
    opened = counter.open();
    relay = std::make_unique<FakeRelay>("10.60.0.1");
    auto n = NewNode(nodeCtx, dir.path(), {}, p2p::HostOptions{"10.60.0.2", 0, nullptr, true}, NodeOptions{},
                     quietTuning());
    if (n) node = *n;
    for (int i = 0; i < 4; ++i) {
      auto h = p2p::NewHost(Context::background(), *p2p::generateEd25519(), {"10.60.0.3", 0, nullptr, true},
                            quietTuning());
      if (h) hostile.push_back(*h);
    }
  });
  ASSERT_TRUE(opened);
  ASSERT_TRUE(relay && relay->host && node && hostile.size() == 4);
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{[&] {
    for (auto& h : hostile) (void)h->Close();
    nodeCtx->cancel();
    (void)node->Close();
    node.reset();
    relay.reset();
  }};
  auto ctx = Context::withTimeout(Context::background(), 30s);
  auto relayInfo = p2p::AddrInfo{relay->host->ID(), {relay->host->Addrs().at(0)}};
  auto circuitTo = [&](const p2p::PeerID& id) {
    return *p2p::Multiaddr::parse(relay->addr() + "/p2p-circuit/p2p/" + id.toString());
  };
  // Paired as Pair leaves a peer, without its dial: stored and protected.
  auto pair = [&](const p2p::PeerID& id) {
    ASSERT_FALSE(node->Peers->Add(PeerRecord{1, id.toString(), {circuitTo(id).toString()}}));
    node->Host->ConnMgr().Protect(id, kConfiguredNeighborTag);
  };
  const p2p::PeerID self = node->selfID();
  auto named = namedAddrs(node->Host->Addrs().at(0));
  ASSERT_TRUE(node->Host->Reserve(ctx, relayInfo).ok());
  for (auto& h : hostile) ASSERT_FALSE(h->Connect(ctx, relayInfo));

  // A stranger that dialled the node through the relay.
  auto& h1 = *hostile[0];
  ASSERT_FALSE(h1.Connect(ctx, {self, {circuitTo(self)}}));
  EXPECT_FALSE(exchange(h1, self, named));
  EXPECT_FALSE(exchange(h1, self, named));
  // A stranger the node dialled through the relay.
  auto& h2 = *hostile[1];
  ASSERT_FALSE(node->Host->Connect(ctx, {h2.ID(), {circuitTo(h2.ID())}}));
  EXPECT_FALSE(exchange(h2, self, named));
  // A paired peer that starts on a relayed connection it dialled itself.
  auto& h3 = *hostile[2];
  pair(h3.ID());
  ASSERT_FALSE(h3.Connect(ctx, {self, {circuitTo(self)}}));
  EXPECT_FALSE(exchange(h3, self, named));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(counter.total(), 0);

  // A paired peer on a relayed connection the node dialled: answered, up to
  // the limit per minute, and only the first plausible addresses are dialled.
  auto& h4 = *hostile[3];
  pair(h4.ID());
  ASSERT_FALSE(node->Host->Connect(ctx, {h4.ID(), {circuitTo(h4.ID())}}));
  std::vector<std::thread> ts;
  std::atomic<int> answered{0};
  for (std::size_t i = 0; i < p2p::kPunchAttemptsPerMinute + 2; ++i)
    ts.emplace_back([&] { answered += exchange(h4, self, named) ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(answered.load(), static_cast<int>(p2p::kPunchAttemptsPerMinute));
  EXPECT_FALSE(exchange(h4, self, named));
  ASSERT_TRUE(eventually([&] { return counter.byDestination().size() >= p2p::kMaxPunchDialAddrs; }, 3s));
  std::this_thread::sleep_for(500ms);
  auto seen = counter.byDestination();
  std::set<std::string> want;
  for (std::size_t i = 1; i <= p2p::kMaxPunchDialAddrs; ++i) want.insert(target(static_cast<int>(i)));
  std::set<std::string> got;
  for (const auto& [dst, k] : seen) got.insert(dst);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace lk::core::test
