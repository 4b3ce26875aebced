// The node against relay and identification servers on the real stack
// (127.0.0.1, their own keys): connection reports, address pushes and the
// identification exchange over real QUIC streams.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"
#include "core/node_env.h"
#include "talvocore/core/holepunch.h"
#include "talvocore/core/host_factory.h"

namespace lk::core::test {
namespace {

p2p::HostTuning quietTuning() {
  p2p::HostTuning t;
  t.portMapping = false;
  return t;
}

std::shared_ptr<p2p::QuicHost> serverHost() {
  auto key = p2p::generateEd25519();
  EXPECT_TRUE(key.ok());
  auto h = p2p::NewHost(Context::background(), *key, {"127.0.0.1", 0, nullptr, true}, quietTuning());
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.ok() ? *h : nullptr;
}

std::string addrOf(const std::shared_ptr<p2p::QuicHost>& h) {
  return h->Addrs().at(0).toString() + "/p2p/" + h->ID().toString();
}

ContextPtr within(Duration d = 10s) { return Context::withTimeout(Context::background(), d); }

class RelayServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = serverHost();
    ident = serverHost();
    ASSERT_TRUE(relay && ident);
    relay->SetStreamHandler(kConnectionReportProtocol, reports.handler());
    ident->SetStreamHandler(kIdentificationProtocol, [this](p2p::StreamPtr s) {
      (void)s->SetDeadline(deadlineIn(5s));
      auto req = readUpTo(*s, 4096);  // to the client's half-close
      std::string data = base64StdEncode("/ip4/198.51.100.9/udp/4001/quic-v1");
      if (req.ok() && *req == "{\"type\":\"GetPublicMultiAddress\"}\n")
        (void)writeString(*s, "{\"type\":\"GetPublicMultiAddress\",\"data\":\"" + data + "\"}\n");
      (void)s->Close();
    });
    for (auto* n : {&a, &b}) {
      n->ctx = Context::withCancel(Context::background());
      auto got = NewNode(n->ctx, n->dir.path(), {}, p2p::HostOptions{"127.0.0.1", 0, nullptr, true}, NodeOptions{},
                         quietTuning());
      ASSERT_TRUE(got.ok()) << got.error().message();
      n->node = *got;
    }
  }
  void TearDown() override {
    for (auto* n : {&a, &b}) {
      n->ctx->cancel();
      if (n->node) (void)n->node->Close();
      n->node.reset();
    }
    (void)relay->Close();
    (void)ident->Close();
  }

  struct Side {
    lk::test::TempDir dir;
    ContextPtr ctx;
    NodePtr node;
  };
  std::shared_ptr<p2p::QuicHost> relay, ident;
  StreamRecorder reports{realClock()};
  Side a, b;
};

TEST_F(RelayServersTest, ReportsGoOutAtOnceAndWhenAPeerIsPaired) {
  auto stop = a.node->StartConnectionReporter(a.ctx, addrOf(relay));
  ASSERT_TRUE(stop.ok()) << stop.error().message();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports.count(), 0u) << "no direct relay connection yet";
  ASSERT_FALSE(a.node->Host->Connect(within(), {relay->ID(), relay->Addrs()}));
  ASSERT_TRUE(reports.waitFor(1, 10s));
  EXPECT_EQ(reports.all()[0].data, "{\"peers\":[]}\n");
  EXPECT_EQ(reports.all()[0].from, a.node->selfID());

  auto code = b.node->Code();
  ASSERT_TRUE(code.ok());
  ASSERT_TRUE(a.node->Pair(within(), *code).ok());
  ASSERT_TRUE(reports.waitFor(2, 10s));
  EXPECT_EQ(reports.all().back().data,
            "{\"peers\":[{\"peer_id\":\"" + b.node->selfID().toString() + "\",\"transport\":\"direct\"}]}\n");
  (*stop)();
}

TEST_F(RelayServersTest, PushesFromTheRelayOnlyAndIdentification) {
  auto code = b.node->Code();
  ASSERT_TRUE(code.ok());
  ASSERT_TRUE(a.node->Pair(within(), *code).ok());
  auto stop = a.node->StartRelayHolePunch(a.ctx, addrOf(relay), addrOf(ident));
  ASSERT_TRUE(stop.ok()) << stop.error().message();
  ASSERT_FALSE(a.node->Host->Connect(within(), {relay->ID(), relay->Addrs()}));
  // The relay's side of the connection may register a moment later.
  ASSERT_TRUE(eventually(
      [&] { return relay->Net().ConnectednessTo(a.node->selfID()) == p2p::Connectedness::Connected; }));

  auto bid = b.node->selfID();
  auto candidate = ma("/ip4/10.20.30.40/udp/4001/quic-v1");
  std::string body = "{\"" + candidate.toString() + "/p2p/" + bid.toString() + "\":true}";
  auto pushFrom = [&](p2p::Host& from, const std::string& proto) {
    auto s = from.NewStream(within(), a.node->selfID(), {proto});
    if (!s) return std::string("<open: ") + s.error().message() + ">";
    (void)(*s)->SetDeadline(deadlineIn(5s));
    (void)writeString(**s, body);
    (void)(*s)->CloseWrite();
    auto got = readUpTo(**s, 16);
    return got.ok() ? std::string("closed") : "<" + got.error().message() + ">";
  };
  EXPECT_EQ(pushFrom(*b.node->Host, kAddressExchangeProtocol).rfind("<", 0), 0u) << "a paired peer is not the relay";
  auto has = [&] {
    auto addrs = a.node->Host->Peerstore().Addrs(bid);
    return std::find(addrs.begin(), addrs.end(), candidate) != addrs.end();
  };
  EXPECT_FALSE(has());
  EXPECT_EQ(pushFrom(*relay, kAddressExchangeProtocolV100), "closed");
  ASSERT_TRUE(eventually(has));
  EXPECT_TRUE(eventually([&] {
    return hasEvent(*a.node, "holepunch relay observed 1 direct QUIC candidates for " + bid.toString() + ": [" +
                                 candidate.toString() + "]");
  }));
  (*stop)();

  // The identification exchange on its own.
  auto hp = std::make_shared<RelayHolePunch>();
  hp->node = a.node.get();
  hp->nodeRef = a.node;
  hp->ctx = Context::withCancel(Context::background());
  hp->identification = addrOf(ident);
  auto got = hp->identifyPublicEndpoint(within());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->toString(), "/ip4/198.51.100.9/udp/4001/quic-v1");
}

}  // namespace
}  // namespace lk::core::test
