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
  // Port mapping is turned off so the loopback hosts only use 127.0.0.1.
  p2p::HostTuning t = peerHostTuning();
  t.portMapping = false;
  return t;
}

std::shared_ptr<p2p::QuicHost> serverHost() {
  auto key = p2p::generateEd25519();
  EXPECT_TRUE(key.ok());
  // Port 0 lets the system choose a free port. On failure the EXPECTs record the error and nullptr
  // is returned, which SetUp asserts against.
  auto h = p2p::NewHost(Context::background(), *key, {"127.0.0.1", 0, nullptr, true}, quietTuning());
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.ok() ? *h : nullptr;
}

std::string addrOf(const std::shared_ptr<p2p::QuicHost>& h) {
  // The first listen address plus /p2p/<id> is the form that relay and identification settings
  // take.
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
      std::string reply;
      {
        std::lock_guard lock(identMu);
        // identReply is read under identMu because tests set it from their own thread while
        // handlers run on the host's.
        reply = identReply;
      }
      // Any request other than the exact expected line clears the reply, so that client gets a
      // closed stream with no answer.
      if (!req.ok() || *req != "{\"type\":\"GetPublicMultiAddress\"}\n") reply.clear();
      if (reply == kSilent) {
        // Holds the stream until the test lets go (the asker's deadline is 1 s).
        for (int i = 0; i < 500 && !releaseSilent; ++i) std::this_thread::sleep_for(10ms);
      } else if (!reply.empty()) {
        (void)writeString(*s, reply);
      }
      (void)s->Close();
    });
    NodeOptions opts;
    // The 1 s identification deadline is what the silent-server case measures.
    opts.timings.identifyDeadline = 1s;
    for (auto* n : {&a, &b}) {
      n->ctx = Context::withCancel(Context::background());
      auto got = NewNode(n->ctx, n->dir.path(), {}, p2p::HostOptions{"127.0.0.1", 0, nullptr, true}, opts,
                         quietTuning());
      ASSERT_TRUE(got.ok()) << got.error().message();
      n->node = *got;
    }
  }
  void TearDown() override {
    // Releasing the silent handler first keeps it from holding its stream while the hosts close.
    releaseSilent = true;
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
  static std::string identAnswer(const std::string& type, const std::string& data, const std::string& err = "") {
    std::string out = "{\"type\":\"" + type + "\"";
    if (!data.empty()) out += ",\"data\":\"" + base64StdEncode(data) + "\"";
    if (!err.empty()) out += ",\"error\":\"" + err + "\"";
    return out + "}\n";
  }
  void setIdentReply(std::string r) {
    std::lock_guard lock(identMu);
    identReply = std::move(r);
  }
  std::shared_ptr<RelayHolePunch> holePunchOf(Side& n) {
    auto hp = std::make_shared<RelayHolePunch>();
    hp->node = n.node.get();
    hp->nodeRef = n.node;
    hp->ctx = Context::withCancel(Context::background());
    hp->identification = addrOf(ident);
    return hp;
  }
  // Sends body on a stream of proto from `from` to a: "closed" when a read
  // it to the end and closed, else what went wrong.
  std::string pushFrom(p2p::Host& from, const std::string& proto, const std::string& body) {
    // The stream is opened to node a, so a's handler receives whatever `from` sends.
    auto s = from.NewStream(within(), a.node->selfID(), {proto});
    if (!s) return std::string("<open: ") + s.error().message() + ">";
    (void)(*s)->SetDeadline(deadlineIn(5s));
    if (auto e = writeString(**s, body)) return "<write: " + e.message() + ">";
    (void)(*s)->CloseWrite();
    // A normal close by a ends the read successfully. A reset or timeout comes back as an error
    // wrapped in angle brackets, which is the "<" prefix callers test for.
    auto got = readUpTo(**s, 16);
    return got.ok() ? std::string("closed") : "<" + got.error().message() + ">";
  }

  static constexpr const char* kSilent = "<silent>";
  std::atomic<bool> releaseSilent{false};
  std::shared_ptr<p2p::QuicHost> relay, ident;
  StreamRecorder reports{realClock()};
  Side a, b;
  std::mutex identMu;
  std::string identReply = identAnswer("GetPublicMultiAddress", "/ip4/198.51.100.9/udp/4001/quic-v1");
};

TEST_F(RelayServersTest, ReportsGoOutAtOnceAndWhenAPeerIsPaired) {
  // The reporter is given the relay's address, but it reports only once a direct connection to the
  // relay exists. The 100 ms pause checks that nothing goes out before then.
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
  // Pairing with b triggers a further report listing b as a direct peer.
  EXPECT_EQ(reports.all().back().data,
            "{\"peers\":[{\"peer_id\":\"" + b.node->selfID().toString() + "\",\"transport\":\"direct\"}]}\n");
  (*stop)();
}

TEST_F(RelayServersTest, PushesFromTheRelayOnlyAndIdentification) {
  auto code = b.node->Code();
  ASSERT_TRUE(code.ok());
  // b is paired first, so its push below is refused only because b is not the relay.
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
  // b uses kAddressExchangeProtocol and the relay uses kAddressExchangeProtocolV100. The next test
  // runs the same cases under both ids.
  EXPECT_EQ(pushFrom(*b.node->Host, kAddressExchangeProtocol, body).rfind("<", 0), 0u)
      << "a paired peer is not the relay";
  auto has = [&] {
    auto addrs = a.node->Host->Peerstore().Addrs(bid);
    return std::find(addrs.begin(), addrs.end(), candidate) != addrs.end();
  };
  EXPECT_FALSE(has());
  EXPECT_EQ(pushFrom(*relay, kAddressExchangeProtocolV100, body), "closed");
  ASSERT_TRUE(eventually(has));
  EXPECT_TRUE(eventually([&] {
    return hasEvent(*a.node, "holepunch relay observed 1 direct QUIC candidates for " + bid.toString() + ": [" +
                                 candidate.toString() + "]");
  }));
  (*stop)();

}

TEST_F(RelayServersTest, PushesOfGivenBytesOnBothVersions) {
  auto code = b.node->Code();
  ASSERT_TRUE(code.ok());
  ASSERT_TRUE(a.node->Pair(within(), *code).ok());
  // Identification is left empty, so only pushes are exercised.
  auto stop = a.node->StartRelayHolePunch(a.ctx, addrOf(relay), "");
  ASSERT_TRUE(stop.ok()) << stop.error().message();
  ASSERT_FALSE(a.node->Host->Connect(within(), {relay->ID(), relay->Addrs()}));
  ASSERT_TRUE(eventually(
      [&] { return relay->Net().ConnectednessTo(a.node->selfID()) == p2p::Connectedness::Connected; }));

  auto bid = b.node->selfID();
  auto member = [&](int port, const p2p::PeerID& id) {
    return "\"/ip4/10.20.30.40/udp/" + std::to_string(port) + "/quic-v1/p2p/" + id.toString() + "\":true";
  };
  auto pushed = [&] {
    std::size_t n = 0;
    for (const auto& m : a.node->Host->Peerstore().Addrs(bid)) n += hasPrefix(m.toString(), "/ip4/10.20.30.40/") ? 1 : 0;
    return n;
  };
  auto objectOf = [&](int count, int firstPort) {
    std::string o = "{";
    for (int i = 0; i < count; ++i) o += (i ? "," : "") + member(firstPort + i, bid);
    return o + "}";
  };
  std::string one = objectOf(1, 1000);
  struct Case {
    const char* name;
    std::string body;
    bool reset;
    std::size_t kept;  // candidates of b in a's address book afterwards
  };
  // The cases that close normally still keep nothing unless the body parses as an object of valid
  // candidate members. The padded 65536-byte body keeps its one member, and 40 candidates are cut
  // to 32.
  std::vector<Case> cases = {
      {"empty", "", true, 0},
      {"65537 bytes", one + std::string(65537 - one.size(), ' '), true, 0},
      {"not JSON", "{\"/ip4/10.20.30.40/udp/1000/quic-v1", false, 0},
      {"an array", "[" + one + "]", false, 0},
      {"257 members", objectOf(257, 2000), false, 0},
      {"65536 bytes", one + std::string(65536 - one.size(), ' '), false, 1},
      {"40 candidates", objectOf(40, 3000), false, 32},
      {"self and a stranger",
       "{" + member(4000, a.node->selfID()) + "," + member(4001, p2p::PeerID::fromPublicKey(p2p::generateEd25519()->publicKey())) + "}",
       false, 0},
  };
  for (const auto& proto : {std::string(kAddressExchangeProtocol), std::string(kAddressExchangeProtocolV100)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(proto + ": " + c.name);
      // Clearing b's addresses before each case makes kept count only that case's push.
      a.node->Host->Peerstore().ClearAddrs(bid);
      std::string got = pushFrom(*relay, proto, c.body);
      if (c.reset) {
        EXPECT_EQ(got.rfind("<", 0), 0u) << got;
      } else {
        EXPECT_EQ(got, "closed");
      }
      EXPECT_EQ(pushed(), c.kept);
    }
  }
  (*stop)();
}

TEST_F(RelayServersTest, IdentificationAnswersOverTheRealStack) {
  // The hole-punch object is built outside the node, pointing at ident, so identifyPublicEndpoint
  // can be called directly.
  auto hp = holePunchOf(a);
  struct Case {
    const char* name;
    std::string reply, want;
    bool ok;
  };
  std::vector<Case> cases = {
      {"observed endpoint", identAnswer("GetPublicMultiAddress", "/ip4/198.51.100.9/udp/4001/quic-v1"),
       "/ip4/198.51.100.9/udp/4001/quic-v1", true},
      {"server error", identAnswer("GetPublicMultiAddress", "", "no observation"), "no observation", false},
      {"wrong type", identAnswer("GetPrivateMultiAddress", "/ip4/198.51.100.9/udp/4001/quic-v1"),
       "unexpected identification response", false},
      {"a list, not an object", "[1]\n", "unexpected identification response", false},
      {"loopback endpoint", identAnswer("GetPublicMultiAddress", "/ip4/127.0.0.1/udp/4001/quic-v1"),
       "invalid observed direct QUIC endpoint", false},
      {"port 0", identAnswer("GetPublicMultiAddress", "/ip4/198.51.100.9/udp/0/quic-v1"),
       "invalid observed direct QUIC endpoint", false},
      {"not a multiaddr", identAnswer("GetPublicMultiAddress", "198.51.100.9:4001"),
       "invalid observed direct QUIC endpoint", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setIdentReply(c.reply);
    auto got = hp->identifyPublicEndpoint(within());
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->toString(), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // A server that takes the request and never answers costs the deadline, no more.
  setIdentReply(kSilent);
  auto start = std::chrono::steady_clock::now();
  auto got = hp->identifyPublicEndpoint(within());
  EXPECT_FALSE(got.ok());
  // The bounds bracket the node's 1 s identifyDeadline. The upper one stays below the handler's 5
  // s hold, showing that the asker gave up on its own.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // Letting the handler go means TearDown does not wait out the rest of its hold.
  releaseSilent = true;
}

}  // namespace
}  // namespace lk::core::test
