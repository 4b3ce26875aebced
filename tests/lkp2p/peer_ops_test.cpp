// The facade's peer operations between two real nodes on 127.0.0.1: the
// internal forward reaches the home server's web service over the peer link.
#include <gtest/gtest.h>

#include "lkp2p/facade_fixture.h"
#include "base/files.h"
#include "support/net.h"
#include "talvocore/core/peer_record.h"

namespace lk::lkp2p::test {
namespace {

std::string tail8(const std::string& s) { return s.substr(s.size() - 8); }

bool hasForward(const Published& p, const std::string& id) {
  for (const auto& f : p.manager->Forwards()) {
    if (f.ID == id) return true;
  }
  return false;
}

// Holds a TCP port on 127.0.0.1 so that nobody else can listen on it.
struct PortHolder {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  explicit PortHolder(int port) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  }
  ~PortHolder() { ::close(fd); }
  bool ok = false;
};

TEST(FacadePeers, BeforeAnyNodeOperationsFailOrDoNothing) {
  NodeFacade f(localOptions());
  auto t0 = std::chrono::steady_clock::now();
  auto r = f.waitNode(200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "p2p not started");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(f.PeerOf("not a code"), "");
}

TEST(FacadePeers, ConnectInternalReachesTheHomeServersWebService) {
  ::lk::test::TempDir dir;
  NodeFacade f(localOptions());
  ASSERT_TRUE(f.Start(dir.file("p2p")).ok());
  auto pub = f.waitNode(10s);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  const std::string self = pub->node->selfID().toString();

  // The home server knows this node (as an invite leaves it) and lets it use
  // its web service.
  HomeServer home;
  home.startNode();
  ASSERT_TRUE(home.node->Pair(Context::withTimeout(Context::background(), 5s), *f.Code()).ok());
  home.startManager({self});
  const std::string code = *home.node->Code();
  const std::string hid = home.id();
  EXPECT_EQ(f.PeerOf(code), hid);
  EXPECT_EQ(*f.Code(), *pub->node->Code());

  // Not paired yet: ConnectInternal pairs first. The first port is taken by
  // another program, so the next one is used.
  const int first = PortFor(hid) - 20000;
  PortHolder taken(first);
  ASSERT_TRUE(taken.ok);
  EXPECT_FALSE(*f.IsPaired(hid));
  auto port = f.ConnectInternal(code);
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_EQ(*port, first + 1);
  EXPECT_TRUE(*f.IsPaired(hid));
  EXPECT_TRUE(pub->node->Peers->Get(hid).second);
  EXPECT_TRUE(hasForward(*pub, "lki-" + tail8(hid)));
  EXPECT_NE(httpGet(*port).find("\r\n\r\nhome"), std::string::npos);

  // Only this process's own clients get through. Another program (a page on a
  // name rebound to 127.0.0.1, in a browser) is cut off before anything
  // reaches the home server, whatever Host it sends.
  const int served = home.http.accepted.load();
  EXPECT_EQ(::lk::test::tcpExchangeFromAnotherProgram(
                static_cast<std::uint16_t>(*port),
                "GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(*port) + "\r\n\r\n"),
            "");
  EXPECT_EQ(home.http.accepted.load(), served);

  // A second call finds the forward.
  EXPECT_EQ(*f.ConnectInternal(code), *port);
  ASSERT_TRUE(eventually([&] { return f.State().find(R"("id":")" + hid + R"(","transport":"direct QUIC")") !=
                                       std::string::npos; }))
      << f.State();

  // Reconnect drops the current connections; the next use dials afresh.
  f.Reconnect(hid);
  EXPECT_TRUE(pub->node->Host->Net().ConnsToPeer(*p2p::PeerID::decode(hid)).empty());
  EXPECT_NE(httpGet(*port).find("\r\n\r\nhome"), std::string::npos);

  // Disconnect: a short text does nothing; the peer's ID removes the forward
  // and the pairing.
  f.Disconnect(tail8(hid).substr(1));
  EXPECT_TRUE(hasForward(*pub, "lki-" + tail8(hid)));
  f.Disconnect(hid);
  EXPECT_FALSE(hasForward(*pub, "lki-" + tail8(hid)));
  EXPECT_FALSE(pub->node->Peers->Get(hid).second);
  f.Disconnect(hid);  // not paired: nothing to remove, no complaint
}

TEST(FacadePeers, ConnectInternalRefusals) {
  ::lk::test::TempDir dir;
  NodeFacade f(localOptions());
  ASSERT_TRUE(f.Start(dir.file("p2p")).ok());
  auto pub = f.waitNode(10s);
  ASSERT_TRUE(pub.ok());
  auto own = f.ConnectInternal(*pub->node->Code());
  EXPECT_FALSE(own.ok()) << "own code must not pair";
  auto bad = f.ConnectInternal("!!");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), core::ParsePairingCode("!!").error().message());
  f.Reconnect("not-a-peer-id");  // does nothing
}

TEST(FacadePeers, RestoredInternalForwardIsReusedAndTheOtherKindRemoved) {
  HomeServer home;
  home.startNode();
  const std::string hid = home.id();
  ::lk::test::TempDir dir;
  const int restored = ::lk::test::freeTcpPort();
  const int front = ::lk::test::freeTcpPort();
  ASSERT_TRUE(mkdirAll(dir.file("p2p")).ok());
  ::lk::test::writeAll(dir.file("p2p/" + std::string(forward::kApplicationFile)),
                       forward::encodeDiskConfig({}, {{"lki-" + tail8(hid), "tcp",
                                                       "127.0.0.1:" + std::to_string(restored), hid, "larkspan"},
                                                      {"lk-" + tail8(hid), "tcp",
                                                       "127.0.0.1:" + std::to_string(front), hid, "larkspan"}}));
  // The registry keeps forwards of paired peers only: the peer was paired in
  // an earlier run.
  auto opts = localOptions();
  const std::string code = *home.node->Code();
  opts.newNode = [code](const ContextPtr& ctx, const std::string& d, std::shared_ptr<core::AnsweredPeers> answered) {
    auto n = localNode(ctx, d, std::move(answered));
    if (n.ok()) {
      EXPECT_TRUE((*n)->Pair(Context::withTimeout(ctx, 5s), code).ok());
    }
    return n;
  };
  NodeFacade f(opts);
  ASSERT_TRUE(f.Start(dir.file("p2p")).ok());
  auto pub = f.waitNode(10s);
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE(hasForward(*pub, "lk-" + tail8(hid)));
  auto port = f.ConnectInternal(code);
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_EQ(*port, restored);
  EXPECT_FALSE(hasForward(*pub, "lk-" + tail8(hid)));
  EXPECT_EQ(pub->manager->Forwards().size(), 1u);
}

TEST(FacadePeers, ResetPathDropsThePeerAndTheRelaysOfItsCircuitAddresses) {
  HomeServer peer, relay;
  peer.startNode();
  relay.startNode();
  ::lk::test::TempDir dir;
  HomeServer self;
  self.startNode();
  auto ctx = Context::withTimeout(Context::background(), 10s);
  ASSERT_TRUE(self.node->Pair(ctx, *peer.node->Code()).ok());
  ASSERT_TRUE(self.node->Pair(ctx, *relay.node->Code()).ok());
  ASSERT_TRUE(self.node->Dial(ctx, peer.id()).ok());
  ASSERT_TRUE(self.node->Dial(ctx, relay.id()).ok());
  auto& net = self.node->Host->Net();
  ASSERT_FALSE(net.ConnsToPeer(peer.node->selfID()).empty());
  ASSERT_FALSE(net.ConnsToPeer(relay.node->selfID()).empty());
  resetPath(self.node,
            {"/ip4/203.0.113.5/udp/4006/quic-v1/p2p/" + relay.id() + "/p2p-circuit/p2p/" + peer.id(),
             "/ip4/203.0.113.5/udp/4006/quic-v1/p2p/garbage/p2p-circuit", "/ip4/127.0.0.1/udp/1/quic-v1"},
            peer.node->selfID());
  EXPECT_TRUE(net.ConnsToPeer(peer.node->selfID()).empty());
  EXPECT_TRUE(net.ConnsToPeer(relay.node->selfID()).empty());
}

}  // namespace
}  // namespace lk::lkp2p::test
