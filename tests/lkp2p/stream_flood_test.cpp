// Strangers flood the app's node with streams that never say anything
// useful: negotiated link streams without a request, proposals of a protocol
// the app does not serve left hanging, half-sent negotiation headers, and
// link streams inside relayed connections. Meanwhile a phone's link request,
// a pairing and the forward to the paired home server must still work, and
// the process's threads and memory must stay bounded.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>

#include "core/fake_relay.h"
#include "lkp2p/facade_fixture.h"
#include "p2p/multistream.h"
#include "p2p/quic_transport.h"
#include "p2p/relay_client.h"
#include "quic/connection.h"
#include "support/memory.h"

namespace lk::lkp2p::test {
namespace {

std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::size_t rssMiB() { return lk::test::memoryUse().resident >> 20; }

struct Accept : LinkReceiver {
  std::atomic<int> got{0};
  std::string Receive(const std::string& secret, const std::string&) override {
    ++got;
    return secret == "phone-secret" ? "" : "badLink";
  }
};

// One hostile identity on its own QUIC transport, driving raw streams.
struct RawStranger {
  std::shared_ptr<p2p::QuicTransport> tr;
  p2p::TransportConnPtr conn;
  std::vector<std::shared_ptr<quic::Stream>> streams;

  void dial(const p2p::PeerID& target, const std::string& hostPort) {
    auto key = p2p::generateEd25519();
    ASSERT_TRUE(key.ok());
    auto t = p2p::NewTransport(*key, {}, {});
    ASSERT_TRUE(t.ok());
    tr = *t;
    ASSERT_FALSE(tr->Listen("127.0.0.1", 0, {}));
    auto c = tr->Dial(Context::withTimeout(Context::background(), 10s), hostPort, target);
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn = *c;
  }
  // Opens n streams that each send `first` and then nothing.
  void open(int n, const Bytes& first) {
    for (int i = 0; i < n; ++i) {
      auto s = conn->OpenStream(Context::withTimeout(Context::background(), 2s));
      if (!s.ok()) return;  // the node gives no more credit: that is fine
      quic::QuicError err;
      (*s)->Write(reinterpret_cast<const std::uint8_t*>(first.data()), first.size(), &err);
      streams.push_back(*s);
    }
  }
  ~RawStranger() {
    if (conn) conn->Close();
    if (tr) tr->Close();
  }
};

// The flood: four raw identities and two relayed ones, each with more idle
// streams than it may keep.
struct Flood {
  std::vector<std::unique_ptr<RawStranger>> raw;
  std::vector<std::shared_ptr<p2p::QuicHost>> relayed;
  std::vector<p2p::StreamPtr> relayedStreams;

  void start(const p2p::PeerID& app, const std::string& hostPort, const p2p::Multiaddr& circuit) {
    const Bytes header = p2p::mss::encode(p2p::mss::kProtocolID);
    for (int i = 0; i < 4; ++i) {
      raw.push_back(std::make_unique<RawStranger>());
      raw.back()->dial(app, hostPort);
      ASSERT_TRUE(raw.back()->conn);
      raw.back()->open(150, header + p2p::mss::encode(kLinkProtocol));
      raw.back()->open(75, header + p2p::mss::encode(kInviteProtocol));
      raw.back()->open(75, header.substr(0, 7));
    }
    p2p::DialOptions viaRelay;
    viaRelay.allowLimited = true;
    viaRelay.allowLimitedReason = "flood";
    for (int i = 0; i < 2; ++i) {
      auto key = p2p::generateEd25519();
      auto h = p2p::NewHost(Context::background(), *key, {"127.0.0.1", 0, nullptr, true}, core::test::quietTuning());
      ASSERT_TRUE(h.ok());
      relayed.push_back(*h);
      Error e = (*h)->Connect(Context::withTimeout(Context::background(), 10s), {app, {circuit}}, viaRelay);
      EXPECT_FALSE(e) << "relayed connection " << i << ": " << e.message();
      if (e) continue;
      for (int k = 0; k < 60; ++k) {
        auto s = (*h)->NewStream(Context::withTimeout(Context::background(), 2s), app, {kLinkProtocol}, viaRelay);
        if (s.ok()) relayedStreams.push_back(*s);
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  void end() {
    raw.clear();
    relayedStreams.clear();
    for (auto& h : relayed) (void)h->Close();
    relayed.clear();
    std::this_thread::sleep_for(1s);
  }
  ~Flood() { end(); }
};

TEST(StreamFlood, StrangersIdleStreamsLeaveRoomForThePhoneThePairingAndTheForward) {
  ::lk::test::TempDir dir;
  NodeFacade app(localOptions());
  auto receiver = std::make_shared<Accept>();
  app.ListenLink(receiver);
  ASSERT_TRUE(app.Start(dir.file("p2p")).ok());
  auto pub = app.waitNode(10s);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  const p2p::PeerID appID = pub->node->selfID();
  const auto appAddrs = pub->node->Host->Addrs();
  ASSERT_FALSE(appAddrs.empty());
  auto target = p2p::quicDialTarget(appAddrs.at(0));
  ASSERT_TRUE(target.ok());

  HomeServer home, phone;
  home.startNode();
  phone.startNode();
  core::test::FakeRelay relay;
  ASSERT_TRUE(relay.host);
  relay.host->Peerstore().AddAddrs(appID, appAddrs, p2p::kPermanentAddrTTL);
  std::this_thread::sleep_for(500ms);
  const std::size_t threads0 = threadCount(), rss0 = rssMiB();

  auto circuit = p2p::Multiaddr::parse(relay.addr() + "/p2p-circuit/p2p/" + appID.toString());
  ASSERT_TRUE(circuit.ok());
  Flood flood;
  flood.start(appID, target->hostPort, *circuit);
  const std::size_t threads1 = threadCount(), rss1 = rssMiB();

  // A phone hands over its link.
  auto phoneLinks = [&]() -> std::string {
    auto ctx = Context::withTimeout(Context::background(), 20s);
    if (Error e = phone.node->Host->Connect(ctx, {appID, appAddrs})) return e.message();
    auto s = phone.node->Host->NewStream(ctx, appID, {kLinkProtocol}, {});
    if (!s.ok()) return s.error().message();
    (void)(*s)->SetDeadline(std::chrono::steady_clock::now() + 10s);
    const std::string req = R"({"link":"larkspan://invite?i=1","secret":"phone-secret"})"
                            "\n";
    if (Error e = (*s)->Write(reinterpret_cast<const std::uint8_t*>(req.data()), req.size())) return e.message();
    std::string reply;
    std::uint8_t buf[256];
    for (;;) {
      auto n = (*s)->Read(buf, sizeof buf);
      if (!n.ok()) return reply + n.error().message();
      if (*n == 0) return reply;
      reply.append(reinterpret_cast<char*>(buf), *n);
    }
  };
  EXPECT_EQ(phoneLinks(), "{\"error\":\"\",\"ok\":true}\n");

  // A home server pairs with the app, and the app's forward reaches it.
  ASSERT_TRUE(home.node->Pair(Context::withTimeout(Context::background(), 10s), *app.Code()).ok());
  home.startManager({appID.toString()});
  auto port = app.ConnectInternal(*home.node->Code());
  EXPECT_TRUE(port.ok()) << port.error().message();
  if (port.ok()) {
    EXPECT_NE(httpGet(*port).find("\r\n\r\nhome"), std::string::npos);
  }
  const std::size_t threads2 = threadCount(), rss2 = rssMiB();

  // The flood's own threads (transports, relayed hosts, the relay's pipes)
  // are counted too; a thread per idle stream would add hundreds.
  EXPECT_LT(threads1, threads0 + 120) << threads0 << " -> " << threads1;
  EXPECT_LT(rss1, rss0 + 200) << rss0 << " -> " << rss1 << " MiB";

  // Memory after the flood, and after a second one: held state would grow
  // with each; what the allocator keeps of freed memory does not.
  flood.end();
  const std::size_t rss3 = rssMiB();
  const lk::test::MemoryUse heap3 = lk::test::memoryUse();
  Flood again;
  again.start(appID, target->hostPort, *circuit);
  const std::size_t rss4 = rssMiB();
  again.end();
  const std::size_t rss5 = rssMiB();
  const lk::test::MemoryUse heap5 = lk::test::memoryUse();
  EXPECT_LT(heap5.heapInUse >> 20, (heap3.heapInUse >> 20) + 8) << "a second flood leaves state behind";
  ::malloc_trim(0);
  const std::size_t rss6 = rssMiB();
  std::printf("threads: %zu before, %zu during the flood, %zu after the phone and the forward\n", threads0, threads1,
              threads2);
  std::printf("RSS MiB: %zu before, %zu during, %zu after; %zu when it ended, %zu during a second flood, %zu after it\n",
              rss0, rss1, rss2, rss3, rss4, rss5);
  std::printf("heap MiB after each flood: %zu and %zu in use, %zu and %zu free but kept; RSS %zu after malloc_trim\n",
              heap3.heapInUse >> 20, heap5.heapInUse >> 20, heap3.heapKept >> 20, heap5.heapKept >> 20,
              rss6);
}

// Each relayed connection holds two threads; circuits only ever reach us
// through our own relay, so another relay gets only a few at once.
TEST(StreamFlood, FewCircuitsThroughARelayTheAppDidNotChoose) {
  ::lk::test::TempDir dir;
  NodeFacade app(localOptions());
  ASSERT_TRUE(app.Start(dir.file("p2p")).ok());
  auto pub = app.waitNode(10s);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  const p2p::PeerID appID = pub->node->selfID();
  core::test::FakeRelay relay;
  ASSERT_TRUE(relay.host);
  relay.host->Peerstore().AddAddrs(appID, pub->node->Host->Addrs(), p2p::kPermanentAddrTTL);
  auto circuit = p2p::Multiaddr::parse(relay.addr() + "/p2p-circuit/p2p/" + appID.toString());
  ASSERT_TRUE(circuit.ok());
  std::vector<std::shared_ptr<p2p::QuicHost>> hosts;
  int connected = 0;
  for (std::size_t i = 0; i < p2p::kMaxCircuitsViaStranger + 2; ++i) {
    auto key = p2p::generateEd25519();
    auto h = p2p::NewHost(Context::background(), *key, {"127.0.0.1", 0, nullptr, true}, core::test::quietTuning());
    ASSERT_TRUE(h.ok());
    hosts.push_back(*h);
    if (!(*h)->Connect(Context::withTimeout(Context::background(), 10s), {appID, {*circuit}})) ++connected;
  }
  EXPECT_EQ(connected, static_cast<int>(p2p::kMaxCircuitsViaStranger));
  for (auto& h : hosts) (void)h->Close();
}

}  // namespace
}  // namespace lk::lkp2p::test
