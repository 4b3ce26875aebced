/*
 * Tests the replies a node gives on its connectivity and manual protocols, and how a node
 * refreshes a paired peer's addresses. The tests use two NodeEnv instances on a fake clock and a
 * fake fabric. ProtocolsTest holds both environments. A test starts them, usually pairs them both
 * ways, opens a raw stream from b's host to a's node and reads the whole reply. Errors are turned
 * into bracketed text, so replies and failures compare the same way, and TearDown stops both nodes
 * before waiting for the fabric to go idle.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "core/node_env.h"

namespace lk::core::test {
namespace {

class ProtocolsTest : public ::testing::Test {
 protected:
  // Pairs in both directions, so a answers b as a paired peer and b is allowed to refresh a's
  // addresses.
  void pairBoth() {
    a.start();
    b.start();
    ASSERT_TRUE(a.node->Pair(Context::background(), b.code()).ok());
    ASSERT_TRUE(b.node->Pair(Context::background(), a.code()).ok());
  }
  // Opens a stream from b to a on proto and returns b's end.
  std::shared_ptr<MemStream> open(const std::string& proto) {
    // The stream comes from b's host, not from b's node, so a's handler sees the request bytes
    // exactly as the test writes them. The cast yields null if the fabric hands back another
    // stream type.
    auto s = b.host->NewStream(Context::background(), a.node->selfID(), {proto}, {});
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::dynamic_pointer_cast<MemStream>(*s);
  }
  // Reads until the end of the stream or 1 MiB, under a 3 s deadline. A failure comes back as its
  // message in angle brackets, so a reset reads as "<stream reset>".
  static std::string readAll(p2p::Stream& s) {
    (void)s.SetReadDeadline(deadlineIn(3s));
    auto got = readUpTo(s, 1 << 20);
    return got.ok() ? *got : "<" + got.error().message() + ">";
  }

  void TearDown() override {
    a.stop();
    b.stop();
    // Waiting for the fabric after both stops lets any stream work still in flight finish before
    // the environments are destroyed.
    fabric.waitIdle();
  }

  // Declared before a and b because their initializers take these by reference, and members are
  // built in declaration order.
  FakeClock clock;
  FakeFabric fabric;
  NodeEnv a{clock, fabric};
  NodeEnv b{clock, fabric};
};

TEST_F(ProtocolsTest, ConnectivityAnswersPairedPeersWithTheRecord) {
  pairBoth();
  auto s = open(kConnectivityProtocol);
  std::string line = readAll(*s);
  auto rec = a.node->PairingInfo();
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(line, json::encode(peerRecordToJSON(*rec)) + "\n");
  EXPECT_TRUE(hasPrefix(line, "{\"version\":1,\"peer_id\":\"" + a.id() + "\",\"addrs\":["));
}

TEST_F(ProtocolsTest, ConnectivityResetsStrangersAndNodesWithoutAddresses) {
  a.start();
  b.start();
  // Neither side is paired yet, so a resets b's stream instead of answering.
  auto s = open(kConnectivityProtocol);
  EXPECT_EQ(readAll(*s), "<stream reset>");
  EXPECT_TRUE(s->wasReset());

  ASSERT_TRUE(a.node->Pair(Context::background(), b.code()).ok());
  // Now b is paired, but a's only address is unspecified, so a has no record to send and resets
  // again.
  a.host->setAddrs({ma("/ip4/0.0.0.0/udp/4001/quic-v1")});
  s = open(kConnectivityProtocol);
  EXPECT_EQ(readAll(*s), "<stream reset>");
}

TEST_F(ProtocolsTest, RefreshKeepsLearnedAddressesTenMinutes) {
  pairBoth();
  // An address beyond the pairing one, which b can only learn from a's refresh answer.
  auto extra = ma("/ip4/198.51.100.4/udp/4001/quic-v1");
  a.host->setAddrs({a.host->listenAddr, extra});
  auto bid = a.node->selfID();
  ASSERT_FALSE(b.node->RefreshPeerAddresses(Context::background(), a.id()));
  // An address learned by refresh lasts ten minutes on the fake clock, while the pairing address
  // never expires.
  EXPECT_EQ(b.host->addrExpiry(bid, extra), clock.now() + 10min);
  EXPECT_EQ(b.host->addrExpiry(bid, a.host->listenAddr), MonoTime::max()) << "pairing address stays permanent";
  b.ctx->cancel();  // no refresh pass renews it meanwhile
  clock.advance(10min);
  // Exactly ten minutes later the learned address has expired.
  EXPECT_FALSE(b.host->addrExpiry(bid, extra).has_value());
  EXPECT_TRUE(b.node->Peers->Get(a.id()).second);
  EXPECT_EQ(b.node->Peers->Get(a.id()).first.Addrs.size(), 1u) << "the store is not changed";
}

TEST_F(ProtocolsTest, RefreshRefusesBadAnswers) {
  pairBoth();
  std::string aid = a.id();
  auto other = newPeerID().toString();
  struct Case {
    const char* name;
    std::string reply;  // what the peer answers
    std::string wantPrefix;
    bool unpairMeanwhile = false;
  };
  auto rec = [&](const std::string& id, const std::string& addr) {
    return "{\"version\":1,\"peer_id\":\"" + id + "\",\"addrs\":[\"" + addr + "\"]}\n";
  };
  std::string good = "/ip4/192.0.2.7/udp/1/quic-v1/p2p/" + aid;
  // The reply's peer ID must equal a's ID as the same text, so a's CID form is refused. An address
  // naming another peer fails validation. Non-JSON and 20000-byte replies fail with a read error.
  // An unpair during the wait is caught after the reply arrives.
  std::vector<Case> cases = {
      {"other text form of the ID", rec(a.node->selfID().toCID(), "/ip4/192.0.2.7/udp/1/quic-v1/p2p/" + aid),
       "address response has unexpected peer ID"},
      {"address of another peer", rec(aid, "/ip4/192.0.2.7/udp/1/quic-v1/p2p/" + other),
       "invalid address response: address Peer ID does not match"},
      {"not JSON", "hello\n", "read peer addresses: "},
      {"too long", std::string(20000, ' '), "read peer addresses: "},
      {"unpaired while waiting", rec(aid, good), "peer unpaired while refreshing addresses", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is replaced each round. In the unpair case it removes a from b's store while b
    // is still waiting for the reply.
    a.host->SetStreamHandler(kConnectivityProtocol, [&](p2p::StreamPtr s) {
      if (c.unpairMeanwhile) (void)b.node->Unpair(aid);
      (void)writeString(*s, c.reply);
      (void)s->Close();
    });
    auto e = b.node->RefreshPeerAddresses(Context::background(), aid);
    ASSERT_TRUE(e);
    EXPECT_TRUE(hasPrefix(e.message(), c.wantPrefix)) << e.message();
    EXPECT_FALSE(b.host->addrExpiry(a.node->selfID(), ma("/ip4/192.0.2.7/udp/1/quic-v1")).has_value());
  }
  // The last case left a unpaired, so this refresh is refused outright.
  auto e = b.node->RefreshPeerAddresses(Context::background(), aid);
  EXPECT_EQ(e.message(), "peer " + aid + " is not paired");
}

TEST_F(ProtocolsTest, FirstRefreshComesAfterOneMinute) {
  a.start();
  b.start();
  ASSERT_TRUE(b.node->Pair(Context::background(), a.code()).ok());
  ASSERT_TRUE(a.node->Pair(Context::background(), b.code()).ok());
  auto refreshesAt = [&] {
    std::vector<MonoTime> out;
    for (auto& o : b.host->streamOpens()) {
      if (o.protos == std::vector<p2p::ProtocolID>{kConnectivityProtocol}) out.push_back(o.at);
    }
    return out;
  };
  MonoTime t0 = clock.now();
  // Waiting until four loops sleep on the fake clock keeps each advance from landing before a loop
  // has begun its wait.
  ASSERT_TRUE(clock.waitForSleepers(4));
  clock.advance(59s);
  ASSERT_TRUE(clock.waitForSleepers(4));
  clock.advance(1s);
  // The second step crosses the one-minute mark, and the first connectivity stream b opens is
  // stamped exactly t0 + 60 s.
  ASSERT_TRUE(eventually([&] { return !refreshesAt().empty(); }));
  EXPECT_EQ(refreshesAt().front(), t0 + 60s);
}

TEST_F(ProtocolsTest, ManualProtocolAnswers) {
  pairBoth();
  std::string pong = "{\"type\":\"pong\",\"text\":\"from " + a.id() + "\"}\n";
  std::string ack = "{\"type\":\"ack\",\"text\":\"received\"}\n";
  std::string unknown = "{\"type\":\"error\",\"text\":\"unknown type\"}\n";
  // Lengths 4096 and 4097 straddle the largest message text a accepts.
  std::string t4096(4096, 'x'), t4097(4097, 'x');
  struct Case {
    const char* name;
    std::string request;
    bool halfClose;
    std::string want;
    std::string wantEvent;
  };
  // A request is answered without a half-close or a line feed. The member name matches in any
  // case, but the type value matches only exactly. Text of 4096 bytes is acknowledged and posted
  // as one event. Text of 4097 bytes, requests over 65536 bytes and non-JSON get no answer and no
  // event.
  std::vector<Case> cases = {
      {"ping, no line feed, no half-close", "{\"type\":\"ping\"}", false, pong, ""},
      {"ping, case-insensitive member", "{\"TYPE\":\"ping\",\"extra\":1}\n", true, pong, ""},
      {"message of 4096 bytes", "{\"type\":\"message\",\"text\":\"" + t4096 + "\"}", false, ack,
       "message from " + b.id() + ": " + t4096},
      {"message of 4097 bytes", "{\"type\":\"message\",\"text\":\"" + t4097 + "\"}", false, "", ""},
      {"exact type comparison", "{\"type\":\"PING\"}", false, unknown, ""},
      {"empty type", "{}", false, unknown, ""},
      {"not JSON", "ping\n", true, "", ""},
      {"larger than 65536 bytes", "{\"type\":\"message\",\"text\":\"" + std::string(70000, 'y') + "\"}", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events are counted before each request, so a case can show that it posted exactly one event
    // or none.
    auto before = eventsOf(*a.node).size();
    auto s = open(kManualProtocol);
    ASSERT_FALSE(writeString(*s, c.request));
    if (c.halfClose) {
      ASSERT_FALSE(s->CloseWrite());
    }
    EXPECT_EQ(readAll(*s), c.want);
    auto ev = eventsOf(*a.node);
    if (c.wantEvent.empty()) {
      EXPECT_EQ(ev.size(), before);
    } else {
      ASSERT_EQ(ev.size(), before + 1);
      EXPECT_EQ(ev.back(), c.wantEvent);
    }
    (void)s->Close();
  }
}

// Without pairing, a resets a manual stream even for a valid ping.
TEST_F(ProtocolsTest, ManualProtocolResetsStrangers) {
  a.start();
  b.start();
  auto s = open(kManualProtocol);
  (void)writeString(*s, "{\"type\":\"ping\"}\n");
  EXPECT_EQ(readAll(*s), "<stream reset>");
}

}  // namespace
}  // namespace lk::core::test
