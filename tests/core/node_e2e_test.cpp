// Two real nodes on 127.0.0.1 with their own state folders.
#include <gtest/gtest.h>

#include "base/text.h"
#include "core/node_env.h"
#include "support/net.h"
#include "talvocore/core/host_factory.h"

namespace lk::core::test {
namespace {

struct RealNode {
  RealNode() = default;
  explicit RealNode(const std::string& dir) : dirPath(dir) {}
  void start() {
    p2p::HostTuning tuning = peerHostTuning();
    tuning.portMapping = false;
    ctx = Context::withCancel(Context::background());
    auto n = NewNode(ctx, path(), {}, p2p::HostOptions{"127.0.0.1", 0, nullptr, true}, NodeOptions{}, tuning);
    ASSERT_TRUE(n.ok()) << n.error().message();
    node = *n;
  }
  void stop() {
    if (!node) return;
    ctx->cancel();
    (void)node->Close();
    node.reset();
  }
  ~RealNode() { stop(); }
  std::string path() const { return dirPath.empty() ? dir.path() : dirPath; }
  std::string id() const { return node->selfID().toString(); }
  PeerStatus statusOf(const std::string& peer) const {
    for (const auto& st : node->Status()) {
      if (st.ID == peer) return st;
    }
    return {};
  }

  lk::test::TempDir dir;
  std::string dirPath;
  ContextPtr ctx;
  NodePtr node;
};

ContextPtr within(Duration d = 10s) { return Context::withTimeout(Context::background(), d); }

std::string exchange(Node& from, const std::string& to, const std::string& proto, const std::string& request) {
  auto s = from.OpenPeerStream(within(), to, proto);
  if (!s) return "<open: " + s.error().message() + ">";
  (void)(*s)->SetDeadline(deadlineIn(5s));
  (void)writeString(**s, request);
  auto got = readUpTo(**s, 65536);
  (void)(*s)->Close();
  return got.ok() ? *got : "<" + got.error().message() + ">";
}

TEST(NodeEndToEnd, PairTalkRestartAndUnpair) {
  RealNode a, b;
  a.start();
  b.start();
  ASSERT_TRUE(a.node && b.node);
  auto aCode = a.node->Code(), bCode = b.node->Code();
  ASSERT_TRUE(aCode.ok() && bCode.ok());
  auto got = a.node->Pair(within(), *bCode);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, b.id());
  ASSERT_TRUE(b.node->Pair(within(), *aCode).ok());

  ASSERT_TRUE(eventually([&] { return a.statusOf(b.id()).Connected && b.statusOf(a.id()).Connected; }, 10s));
  EXPECT_EQ(a.statusOf(b.id()).Transport, "direct QUIC");
  EXPECT_TRUE(hasPrefix(a.statusOf(b.id()).Remote, "/ip4/127.0.0.1/udp/"));

  // Manual protocol, as a raw client would use it.
  EXPECT_EQ(exchange(*b.node, a.id(), kManualProtocol, "{\"type\":\"ping\"}"),
            "{\"type\":\"pong\",\"text\":\"from " + a.id() + "\"}\n");
  EXPECT_EQ(exchange(*b.node, a.id(), kManualProtocol, "{\"type\":\"message\",\"text\":\"hi\"}\n"),
            "{\"type\":\"ack\",\"text\":\"received\"}\n");
  EXPECT_TRUE(hasEvent(*a.node, "message from " + b.id() + ": hi"));
  // Connectivity: the record comes back whole.
  ASSERT_FALSE(b.node->RefreshPeerAddresses(within(), a.id()));

  // Restart A on its folder: same identity, the pairing kept, reconnected.
  std::string aID = a.id();
  a.stop();
  RealNode again(a.path());
  again.start();
  ASSERT_TRUE(again.node);
  EXPECT_EQ(again.id(), aID);
  EXPECT_TRUE(again.node->Peers->Get(b.id()).second);
  ASSERT_TRUE(eventually([&] { return again.statusOf(b.id()).Connected; }, 15s));
  EXPECT_EQ(exchange(*again.node, b.id(), kManualProtocol, "{\"type\":\"ping\"}"),
            "{\"type\":\"pong\",\"text\":\"from " + b.id() + "\"}\n");

  ASSERT_FALSE(again.node->Unpair(b.id()));
  EXPECT_TRUE(again.node->Status().empty());
  ASSERT_TRUE(eventually([&] {
    return again.node->Host->Net().ConnectednessTo(b.node->selfID()) == p2p::Connectedness::NotConnected;
  }));
  // B still has A paired, but A now refuses B's manual requests.
  EXPECT_EQ(exchange(*b.node, aID, kManualProtocol, "{\"type\":\"ping\"}").rfind("<", 0), 0u);
}

// Dials to a peer that does not answer, one of them slow: the others each end
// when their own context does, not when the slow one gives up.
TEST(NodeEndToEnd, DialsWaitingBehindASlowDialKeepToTheirOwnContexts) {
  lk::test::SilentUdpSocket silent;
  ASSERT_NE(silent.port(), 0);
  auto key = p2p::generateEd25519();
  ASSERT_TRUE(key.ok());
  std::string id = p2p::PeerID::fromPublicKey(key->publicKey()).toString();
  PeerRecord rec;
  rec.Version = 1;
  rec.PeerID = id;
  rec.Addrs = {silent.quicAddr() + "/p2p/" + id};
  auto code = PairingCode(rec);
  ASSERT_TRUE(code.ok()) << code.error().message();
  RealNode a;
  a.start();
  ASSERT_TRUE(a.node);
  auto took = [](auto&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
  };
  // Pairing with an unreachable peer returns its ID after the 3 s dial.
  auto t = took([&] { EXPECT_EQ(a.node->Pair(within(), *code).value(), id); });
  EXPECT_GT(t, 2500ms);
  EXPECT_LT(t, 4s);
  std::thread slow([&] { (void)a.node->Dial(within(12s), id); });
  std::this_thread::sleep_for(300ms);
  t = took([&] { EXPECT_EQ(a.node->Pair(within(), *code).value(), id); });
  EXPECT_LT(t, 4s) << "Pair waited for the slow dial";
  t = took([&] {
    Error e = a.node->Dial(within(500ms), id);
    EXPECT_TRUE(e);
  });
  EXPECT_LT(t, 1s) << "Dial waited for the slow dial";
  t = took([&] { EXPECT_FALSE(a.node->OpenPeerStream(within(500ms), id, kManualProtocol).ok()); });
  EXPECT_LT(t, 1500ms) << "OpenPeerStream waited for the slow dial";
  slow.join();
}

// Peer connections start from the tuned QUIC settings: among them 1000
// incoming streams each way, where the plain QUIC default allows 100.
TEST(NodeEndToEnd, PeerConnectionsCarryTheTunedStreamLimit) {
  RealNode a, b;
  a.start();
  b.start();
  ASSERT_TRUE(a.node && b.node);
  auto aCode = a.node->Code();
  ASSERT_TRUE(aCode.ok());
  ASSERT_TRUE(b.node->Pair(within(), *aCode).ok());
  // A stranger's streams are bounded far below the limit: pair both ways.
  ASSERT_TRUE(a.node->Pair(within(), *b.node->Code()).ok());
  ASSERT_TRUE(eventually([&] { return b.statusOf(a.id()).Connected; }, 10s));
  const std::string hold = "/test/hold/1.0.0";
  a.node->Host->SetStreamHandler(hold, [](p2p::StreamPtr s) {
    (void)s->SetDeadline(deadlineIn(20s));
    (void)readUpTo(*s, 16);  // held open until the opener closes
    (void)s->Close();
  });
  std::vector<p2p::StreamPtr> open;
  std::string failure;
  for (int i = 0; i < 150 && failure.empty(); ++i) {
    auto s = b.node->Host->NewStream(within(3s), a.node->selfID(), {hold});
    if (!s) {
      failure = "stream " + std::to_string(i + 1) + ": " + s.error().message();
      break;
    }
    // A stream counts against the peer's limit once it has sent something.
    if (auto e = writeString(**s, "x")) failure = "write " + std::to_string(i + 1) + ": " + e.message();
    open.push_back(*s);
  }
  EXPECT_EQ(failure, "");
  EXPECT_EQ(open.size(), 150u);
  for (auto& s : open) (void)s->Close();
}

}  // namespace
}  // namespace lk::core::test
