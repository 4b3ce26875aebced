/*
 * Tests the relay hole-punch address exchange using fake hosts on a fake clock. It covers which
 * multiaddrs count as direct QUIC candidates, how the identification server's answer is parsed,
 * and how publications to the relay are rate-limited and reuse a cached endpoint. It also covers
 * how candidate lists pushed by the relay are filtered, capped and given expiries. The
 * ExchangeTest fixture starts a node, a fake relay that records address-exchange streams, and a
 * fake identification server whose reply each test sets. It then wires a hand-built RelayHolePunch
 * to all three. Its push helper passes the node's stream end straight to handleRelayAddressUpdate,
 * so each push runs on the test thread.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "core/node_env.h"
#include "talvocore/core/holepunch.h"

namespace lk::core::test {
namespace {

// The two columns are checked independently. The rows expect a candidate to be an IPv4 literal
// with a nonzero UDP port and a bare quic-v1 ending. isPublic may still be true for rows that are
// not candidates, such as IPv6, TCP, old quic, relayed or DNS addresses.
TEST(DirectCandidates, QUICv1OverGlobalUnicastIPv4Only) {
  struct Case {
    std::string addr;
    bool candidate, isPublic;
  };
  std::vector<Case> cases = {
      {"/ip4/192.168.1.20/udp/4001/quic-v1", true, false},
      {"/ip4/10.1.2.3/udp/4001/quic-v1", true, false},
      {"/ip4/100.64.0.1/udp/4001/quic-v1", true, false},
      {"/ip4/8.8.8.8/udp/4001/quic-v1", true, true},
      {"/ip4/203.0.113.7/udp/4001/quic-v1", true, false},  // documentation range
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false, false},
      {"/ip4/192.168.1.20/udp/0/quic-v1", false, false},
      {"/ip6/2001:db8::1/udp/4001/quic-v1", false, false},
      {"/ip6/2606:4700::1/udp/4001/quic-v1", false, true},
      {"/ip4/169.254.1.1/udp/4001/quic-v1", false, false},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", false, false},
      {"/ip4/224.0.0.1/udp/4001/quic-v1", false, false},
      {"/ip4/255.255.255.255/udp/4001/quic-v1", false, false},
      {"/ip4/8.8.8.8/udp/4001/quic", false, true},
      {"/ip4/8.8.8.8/tcp/4001", false, true},
      {"/ip4/8.8.8.8/udp/4001/quic-v1/p2p-circuit", false, true},
      {"/dns4/relay.example.net/udp/4001/quic-v1", false, false},
      {"/dns4/relay.somewhere.org/udp/4001/quic-v1", false, true},
      {"/dns4/box.localhost/udp/4001/quic-v1", false, false},
      {"/dns4/printer.local/udp/4001/quic-v1", false, false},
      {"/dns4/example.com/udp/4001/quic-v1", false, false},
  };
  for (const auto& c : cases) {
    // Each message names the column and the address, so a failing row can be identified inside the
    // loop.
    EXPECT_EQ(isDirectQUICCandidate(ma(c.addr)), c.candidate) << "candidate " << c.addr;
    EXPECT_EQ(isPublicAddr(ma(c.addr)), c.isPublic) << "public " << c.addr;
  }
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start();
    relay = std::make_shared<FakeHost>(newPeerID(), clock, &fabric);
    ident = std::make_shared<FakeHost>(newPeerID(), clock, &fabric);
    // Every address-exchange stream reaching the fake relay is recorded in pubs, which is where
    // the publication tests read their output.
    relay->SetStreamHandler(kAddressExchangeProtocol, pubs.handler());
    // The handler locks mu because fabric runs it on its own thread. It replies with whatever
    // identReply holds when the request arrives, so a test changes the answer simply by assigning
    // identReply before calling in.
    ident->SetStreamHandler(kIdentificationProtocol, [this](p2p::StreamPtr s) {
      (void)s->SetReadDeadline(deadlineIn(2s));
      auto req = readUpTo(*s, 4096);
      {
        std::lock_guard lock(mu);
        // A failed read is still logged, as "<error>". This way identCount counts the attempt, and
        // the final request check in IdentificationAnswers fails on it.
        identRequests.push_back(req.ok() ? *req : "<error>");
      }
      (void)writeString(*s, identReply);
      (void)s->Close();
    });
    peer = newPeerID();
    ASSERT_FALSE(a.node->Peers->Add({1, peer.toString(), {"/ip4/192.168.7.7/udp/5/quic-v1/p2p/" + peer.toString()}}));
    // hp is assembled by hand instead of being started by the node, so no background loop runs.
    // Tests drive publish and the handlers directly, and cancelling hp->ctx stops the service.
    hp = std::make_shared<RelayHolePunch>();
    hp->node = a.node.get();
    hp->nodeRef = a.node;
    hp->ctx = Context::withCancel(Context::background());
    hp->relay = {relay->ID(), {relay->listenAddr}};
    // identification uses the listen address with the server's peer id appended.
    hp->identification = ident->listenAddr.toString() + "/p2p/" + ident->ID().toString();
  }
  // Node threads and handler threads end before the members they use go.
  void TearDown() override {
    // hp's context is cancelled first, then the node, and waitIdle lets fabric's handler threads,
    // which use mu and identRequests, finish.
    hp->ctx->cancel();
    a.stop();
    fabric.waitIdle();
  }

  // Builds one newline-terminated answer line. data is base64-encoded, and data or error is left
  // out when empty; for example ("X","","e") gives {"type":"X","error":"e"} followed by a newline.
  std::string identAnswer(const std::string& type, const std::string& data, const std::string& err = "") {
    std::string out = "{\"type\":\"" + type + "\"";
    if (!data.empty()) out += ",\"data\":\"" + base64StdEncode(data) + "\"";
    if (!err.empty()) out += ",\"error\":\"" + err + "\"";
    return out + "}\n";
  }
  std::size_t identCount() {
    std::lock_guard lock(mu);
    return identRequests.size();
  }

  // Sends bytes on an address-exchange stream from `from` and runs the handler.
  std::shared_ptr<MemStream> push(const p2p::PeerID& from, const std::string& bytes) {
    // Every push comes over a connection from the same fixed remote address, so only `from`
    // distinguishes the relay from a foreign sender.
    auto conn = a.host->addConn(from, ma("/ip4/203.0.113.5/udp/4006/quic-v1"));
    // The remote end writes the bytes and half-closes, so the handler's read reaches end of stream
    // instead of waiting.
    auto [nodeEnd, remoteEnd] = streamPair(kAddressExchangeProtocol, conn, nullptr);
    (void)writeString(*remoteEnd, bytes);
    (void)remoteEnd->CloseWrite();
    hp->handleRelayAddressUpdate(nodeEnd);
    return nodeEnd;
  }
  // Addresses of the peer taken from pushes (the node's own dials add its pairing address).
  std::size_t pushedCount(const p2p::PeerID& id) {
    std::size_t n = 0;
    for (const auto& addr : a.host->Addrs(id)) n += addr.toString().find("/ip4/198.51.100.") == 0 ? 1 : 0;
    return n;
  }
  std::string member(const std::string& transport, const p2p::PeerID& id) {
    // A push member has the full peer multiaddr as its key and true as its value.
    return "\"" + transport + "/p2p/" + id.toString() + "\":true";
  }

  FakeClock clock;
  FakeFabric fabric;
  // Members are initialised in declaration order, so clock and fabric exist before the NodeEnv
  // that takes them and are destroyed after it.
  NodeEnv a{clock, fabric};
  std::shared_ptr<FakeHost> relay, ident;
  StreamRecorder pubs{clock};
  std::mutex mu;
  std::vector<std::string> identRequests;
  std::string identReply;
  p2p::PeerID peer;
  std::shared_ptr<RelayHolePunch> hp;
};

// Each case sets identReply and makes one call. A server error text is passed through unchanged,
// while a loopback or relayed endpoint is rejected after parsing with a fixed message.
TEST_F(ExchangeTest, IdentificationAnswers) {
  struct Case {
    const char* name;
    std::string reply, want;
    bool ok;
  };
  std::vector<Case> cases = {
      {"observed endpoint", identAnswer("GetPublicMultiAddress", "/ip4/198.51.100.9/udp/4001/quic-v1"),
       "/ip4/198.51.100.9/udp/4001/quic-v1", true},
      {"server error", identAnswer("GetPublicMultiAddress", "", "no observation"), "no observation", false},
      {"wrong type", identAnswer("Other", "/ip4/198.51.100.9/udp/4001/quic-v1"), "unexpected identification response",
       false},
      {"loopback endpoint", identAnswer("GetPublicMultiAddress", "/ip4/127.0.0.1/udp/4001/quic-v1"),
       "invalid observed direct QUIC endpoint", false},
      {"relayed endpoint", identAnswer("GetPublicMultiAddress", "/ip4/198.51.100.9/udp/4001/quic-v1/p2p-circuit"),
       "invalid observed direct QUIC endpoint", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identReply = c.reply;
    auto got = hp->identifyPublicEndpoint(Context::withTimeout(Context::background(), 2s));
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->toString(), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // Every case must have sent exactly the single-line GetPublicMultiAddress request, whatever the
  // reply was.
  std::lock_guard lock(mu);
  for (const auto& r : identRequests) EXPECT_EQ(r, "{\"type\":\"GetPublicMultiAddress\"}\n");
}

// The first publication lists the host's candidate addresses, which drops loopback, plus the
// identified endpoint. Neighbour ids become object keys, so the order {n2, n1} does not matter.
TEST_F(ExchangeTest, PublishesAtMostEveryTwoSecondsWithTheCachedPublicEndpoint) {
  identReply = identAnswer("GetPublicMultiAddress", "/ip4/198.51.100.9/udp/4001/quic-v1");
  a.host->setAddrs({ma("/ip4/127.0.0.1/udp/4001/quic-v1"), ma("/ip4/192.168.1.20/udp/4001/quic-v1")});
  std::string n1 = newPeerID().toString(), n2 = newPeerID().toString();
  hp->publish({n2, n1});
  ASSERT_TRUE(pubs.waitFor(1));
  std::map<std::string, json::Value> wantAddrs = {{"/ip4/192.168.1.20/udp/4001/quic-v1", true},
                                                  {"/ip4/198.51.100.9/udp/4001/quic-v1", true}};
  std::map<std::string, json::Value> wantPeers = {{n1, true}, {n2, true}};
  json::Value want = json::Value::object();
  // sortedObject fixes the key order, so the whole line can be compared byte for byte.
  want["addrs"] = json::sortedObject(wantAddrs);
  want["neighborPeerId"] = json::sortedObject(wantPeers);
  EXPECT_EQ(pubs.all()[0].data, json::encode(want) + "\n");

  // Publish requests come at 0 s, 1 s and 2 s. Exactly two publications must result, the second
  // stamped 2 s after the first, so the 1 s request produces no publication of its own.
  clock.advance(1s);
  hp->publish({"other"});
  clock.advance(1s);
  hp->publish({n1});
  ASSERT_TRUE(pubs.waitFor(2));
  EXPECT_EQ(pubs.count(), 2u);
  EXPECT_EQ(pubs.all()[1].at, pubs.all()[0].at + 2s);
  EXPECT_EQ(identCount(), 1u) << "the endpoint is cached for 30 s";
  // At 30 s after the first lookup the cached endpoint has lapsed, so this publication queries the
  // server a second time.
  clock.advance(28s);
  hp->publish({n1});
  ASSERT_TRUE(pubs.waitFor(3));
  EXPECT_EQ(identCount(), 2u);

  // A failing identification is tried again at every publication.
  identReply = identAnswer("GetPublicMultiAddress", "", "busy");
  // With the server failing, two publications 2 s apart cost two more queries (4 in total),
  // because failures are not cached. The fifth publication drops the old endpoint instead of
  // reusing it.
  clock.advance(30s);
  hp->publish({n1});
  clock.advance(2s);
  hp->publish({n1});
  ASSERT_TRUE(pubs.waitFor(5));
  EXPECT_EQ(identCount(), 4u);
  EXPECT_TRUE(hasEvent(*a.node, "holepunch identification unavailable: busy"));
  EXPECT_EQ(pubs.all()[4].data.find("198.51.100.9"), std::string::npos);
}

TEST_F(ExchangeTest, PublicationFailureBecomesAnEvent) {
  // With identification cleared, no query is made. With the relay's handler gone, opening the
  // stream fails, so exactly one event is expected: the exchange failure.
  hp->identification.clear();
  relay->RemoveStreamHandler(kAddressExchangeProtocol);
  hp->publish({peer.toString()});
  auto ev = eventsOf(*a.node);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(hasPrefix(ev[0], "holepunch relay address exchange unavailable: ")) << ev[0];
}

TEST_F(ExchangeTest, PushesAreBoundedAndOnlyTakenFromTheRelay) {
  auto pushed = ma("/ip4/198.51.100.20/udp/4001/quic-v1");
  std::string one = "{" + member(pushed.toString(), peer) + "}";

  auto s = push(newPeerID(), one);
  // A push from any peer other than the relay is reset and leaves the peerstore untouched.
  EXPECT_TRUE(s->wasReset()) << "foreign sender";
  EXPECT_FALSE(a.host->addrExpiry(peer, pushed));

  EXPECT_TRUE(push(relay->ID(), "")->wasReset()) << "empty push";
  // JSON allows trailing spaces, so only the size decides these two rows: 65537 bytes is reset and
  // 65536 is accepted and stored for 3 minutes.
  EXPECT_TRUE(push(relay->ID(), one + std::string(65537 - one.size(), ' '))->wasReset()) << "oversized push";
  EXPECT_FALSE(push(relay->ID(), one + std::string(65536 - one.size(), ' '))->wasReset()) << "65536 bytes are fine";
  EXPECT_EQ(a.host->addrExpiry(peer, pushed), clock.now() + 3min);
  a.host->ClearAddrs(peer);

  std::string big = "{";
  // The ports are distinct and the hosts cycle through i%250+1, so all 257 members are valid. The
  // object is still dropped whole, not truncated, and the stream closes without a reset.
  for (int i = 0; i < 257; ++i) big += (i ? "," : "") + member("/ip4/198.51.100." + std::to_string(i % 250 + 1) + "/udp/" + std::to_string(1000 + i) + "/quic-v1", peer);
  s = push(relay->ID(), big + "}");
  EXPECT_FALSE(s->wasReset());
  EXPECT_EQ(pushedCount(peer), 0u) << "257 members: dropped whole";

  // 40 candidates for one peer keep 32; unpaired, self and non-candidates are
  // skipped (the loopback one first, so that the cap does not hide it).
  const auto loopback = ma("/ip4/127.0.0.1/udp/1/quic-v1");
  std::string forty = "{" + member(loopback.toString(), peer);
  for (int i = 0; i < 40; ++i) forty += "," + member("/ip4/198.51.100.1/udp/" + std::to_string(2000 + i) + "/quic-v1", peer);
  auto stranger = newPeerID();
  // The stranger is not paired, the next member names the node itself, and "garbage" is neither a
  // multiaddr key nor true. None of them may reach the peerstore.
  forty += "," + member("/ip4/198.51.100.2/udp/1/quic-v1", stranger);
  forty += "," + member("/ip4/198.51.100.3/udp/1/quic-v1", a.node->selfID());
  forty += ",\"garbage\":1}";
  s = push(relay->ID(), forty);
  EXPECT_FALSE(s->wasReset());
  EXPECT_EQ(pushedCount(peer), 32u);
  EXPECT_FALSE(a.host->addrExpiry(peer, loopback));
  EXPECT_TRUE(a.host->Addrs(stranger).empty());
  EXPECT_TRUE(a.host->Addrs(a.node->selfID()).empty());
  // The dial scheduler may post its own event after this one.
  auto ev = eventsOf(*a.node);
  std::string observed = "holepunch relay observed 32 direct QUIC candidates for " + peer.toString() + ": [";
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [&](const std::string& e) { return hasPrefix(e, observed); }))
      << ::testing::PrintToString(ev);

  hp->ctx->cancel();
  // Once hp's context is cancelled, even a well-formed push from the relay is reset.
  EXPECT_TRUE(push(relay->ID(), one)->wasReset()) << "stopped service";
}

// A relay update gives its candidates a 3-minute TTL but never shortens the permanent TTL of the
// configured address. The next update, which lacks the public candidate, removes it at once. The
// private one keeps ageing and has 3 min − 1 min = 2 min left.
TEST_F(ExchangeTest, ObsoletePublicCandidatesGoAtOncePrivateOnesExpire) {
  auto pub = ma("/ip4/8.8.4.20/udp/4001/quic-v1");
  auto priv = ma("/ip4/192.168.9.9/udp/4001/quic-v1");
  auto configured = ma("/ip4/192.168.7.7/udp/5/quic-v1");  // in the pairing record
  a.host->AddAddrs(peer, {configured}, p2p::kPermanentAddrTTL);
  hp->updateRelayCandidates(peer, {pub, priv, configured});
  EXPECT_EQ(a.host->addrExpiry(peer, pub), clock.now() + 3min);
  EXPECT_EQ(a.host->addrExpiry(peer, configured), MonoTime::max()) << "a TTL is only ever extended";

  clock.advance(1min);
  auto fresh = ma("/ip4/8.8.4.21/udp/4001/quic-v1");
  hp->updateRelayCandidates(peer, {fresh});
  EXPECT_FALSE(a.host->addrExpiry(peer, pub).has_value());
  EXPECT_EQ(a.host->addrExpiry(peer, priv), clock.now() + 2min);
  EXPECT_EQ(a.host->addrExpiry(peer, configured), MonoTime::max());
  EXPECT_TRUE(hasEvent(*a.node, "holepunch obsolete relay NAT candidate removed peer=" + peer.toString() +
                                    " addr=" + pub.toString()));
  // Only the public removal posts an event; the ageing private address posts none.
  EXPECT_EQ(eventsOf(*a.node).size(), 1u);
}

}  // namespace
}  // namespace lk::core::test
