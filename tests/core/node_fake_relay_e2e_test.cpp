// A real node reserving on a relay of our own on the real stack (127.0.0.1,
// its own key): RESERVE answered with a chosen expiry or refused, a dropped
// relay connection renewed through the connection notifier, and CONNECT
// bridged through stop, so that a peer reached through the relay is reported
// and published to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/text.h"
#include "core/node_env.h"
#include "core/fake_relay.h"
#include "p2p/identify.h"
#include "p2p/multistream.h"
#include "p2p/nat_services.h"
#include "p2p/raw_peer.h"
#include "support/net.h"
#include "talvocore/core/host_factory.h"

namespace lk::core::test {
namespace {

struct RealNode {
  explicit RealNode(NodeOptions opts = {}, p2p::HostTuning tuning = quietTuning()) {
    ctx = Context::withCancel(Context::background());
    auto n = NewNode(ctx, dir.path(), {}, p2p::HostOptions{"127.0.0.1", 0, nullptr, true}, opts, tuning);
    EXPECT_TRUE(n.ok()) << n.error().message();
    node = *n;
  }
  ~RealNode() {
    ctx->cancel();
    (void)node->Close();
  }
  lk::test::TempDir dir;
  ContextPtr ctx;
  NodePtr node;
};

TEST(NodeFakeRelay, ReservationRefusalAndRenewalAfterADrop) {
  FakeRelay relay;
  relay.expire = unixIn(1h);
  RealNode a;
  auto ctx = Context::withTimeout(Context::background(), 30s);

  relay.refuse = true;
  auto e = a.node->UseRelay(ctx, relay.addr());
  ASSERT_TRUE(e);
  EXPECT_TRUE(hasPrefix(e.message(), "reserve relay: ")) << e.message();
  EXPECT_EQ(a.node->RelayStatus(relay.addr()).LastError, e.message());
  EXPECT_TRUE(a.node->relayAddresses().empty());

  relay.refuse = false;
  ASSERT_FALSE(a.node->UseRelay(a.ctx, relay.addr()));
  auto st = a.node->RelayStatus(relay.addr());
  EXPECT_TRUE(st.ReservationActive);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(st.ReservationExpires.time_since_epoch()).count(),
            relay.expire.load());
  EXPECT_EQ(a.node->relayAddresses(),
            std::vector<std::string>{relay.addr() + "/p2p-circuit/p2p/" + a.node->selfID().toString()});
  int before = relay.reserves;
  WallTime reservedAt = st.LastReservedAt;

  // The relay drops the node: the change leads to a new connection and a new reservation.
  relay.expire = unixIn(2h);
  ASSERT_TRUE(eventually([&] {
    return relay.host->Net().ConnectednessTo(a.node->selfID()) == p2p::Connectedness::Connected;
  }));
  std::this_thread::sleep_for(10ms);
  (void)relay.host->Net().ClosePeer(a.node->selfID());
  ASSERT_TRUE(eventually([&] { return relay.reserves > before; }, 15s));
  ASSERT_TRUE(eventually([&] { return a.node->RelayStatus(relay.addr()).ReservationActive; }, 15s));
  EXPECT_GT(a.node->RelayStatus(relay.addr()).LastReservedAt, reservedAt);

}

TEST(NodeFakeRelay, ReservationLapsesWhileTheRelayIsGoneAndIsRenewedWhenItReturns) {
  auto key = p2p::generateEd25519();
  ASSERT_TRUE(key.ok());
  auto relay = std::make_unique<FakeRelay>("127.0.0.1", *key);
  relay->expire = unixIn(1h);
  std::string addr = relay->addr();
  int port = relay->host->ListenPort();
  // A relay that goes away need not say goodbye: the node notices by the
  // connection's idle time-out, shortened here.
  p2p::HostTuning tuning = quietTuning();
  tuning.quic.maxIdleTimeout = 3s;
  tuning.quic.keepAlivePeriod = 500ms;
  RealNode a({}, tuning);
  ASSERT_FALSE(a.node->UseRelay(a.ctx, addr));
  ASSERT_TRUE(a.node->RelayStatus(addr).ReservationActive);
  WallTime first = a.node->RelayStatus(addr).LastReservedAt;

  relay.reset();
  ASSERT_TRUE(eventually([&] { return !a.node->RelayStatus(addr).ReservationActive; }, 10s));
  ASSERT_TRUE(eventually([&] { return !a.node->RelayStatus(addr).LastError.empty(); }, 15s));
  EXPECT_FALSE(a.node->RelayStatus(addr).Connected);

  // Back at the same address: the next upkeep tick reserves again.
  relay = std::make_unique<FakeRelay>("127.0.0.1", *key, port);
  ASSERT_TRUE(relay->host);
  relay->expire = unixIn(1h);
  ASSERT_TRUE(eventually([&] { return a.node->RelayStatus(addr).ReservationActive; }, 15s))
      << a.node->RelayStatus(addr).LastError;
  auto st = a.node->RelayStatus(addr);
  EXPECT_GT(st.LastReservedAt, first);
  EXPECT_TRUE(st.LastError.empty()) << st.LastError;
  EXPECT_EQ(a.node->relayAddresses(), std::vector<std::string>{addr + "/p2p-circuit/p2p/" + a.node->selfID().toString()});
}

TEST(NodeFakeRelay, ARelayThatTakesRequestsAndNeverAnswersStallsNothing) {
  FakeRelay relay;
  relay.expire = unixIn(1h);
  NodeOptions opts;
  opts.timings.relayStepTimeout = 1s;
  RealNode a(opts);
  std::string addr = relay.addr();
  relay.silent = true;
  // The first reservation waits as long as the caller's context allows.
  auto start = std::chrono::steady_clock::now();
  Error e = a.node->UseRelay(Context::withTimeout(a.ctx, 1s), addr);
  ASSERT_TRUE(e);
  EXPECT_TRUE(hasPrefix(e.message(), "reserve relay: ")) << e.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(a.node->RelayStatus(addr).LastError, e.message());

  // Renewals: a silent relay costs one bounded step, then the next tick tries again.
  relay.silent = false;
  ASSERT_FALSE(a.node->UseRelay(a.ctx, addr));
  relay.silent = true;
  ASSERT_TRUE(eventually([&] {
    return relay.host->Net().ConnectednessTo(a.node->selfID()) == p2p::Connectedness::Connected;
  }));
  (void)relay.host->Net().ClosePeer(a.node->selfID());
  ASSERT_TRUE(eventually([&] { return !a.node->RelayStatus(addr).LastError.empty(); }, 5s));
  EXPECT_FALSE(a.node->RelayStatus(addr).ReservationActive);
  EXPECT_TRUE(hasPrefix(a.node->RelayStatus(addr).LastError, "reserve relay: "))
      << a.node->RelayStatus(addr).LastError;
  relay.silent = false;
  EXPECT_TRUE(eventually([&] { return a.node->RelayStatus(addr).ReservationActive; }, 15s))
      << a.node->RelayStatus(addr).LastError;
}

TEST(NodeFakeRelay, ALimitedCircuitCarriesStreamsAndDoesNotStopTheSearchForADirectPath) {
  FakeRelay relay;
  relay.expire = unixIn(1h);
  relay.limitCircuits = true;
  RealNode a, b;
  std::string aID = a.node->selfID().toString();
  ASSERT_FALSE(a.node->UseRelay(a.ctx, relay.addr()));
  auto code = PairingCode(PeerRecord{1, aID, {relay.addr() + "/p2p-circuit/p2p/" + aID}});
  ASSERT_TRUE(code.ok());
  ASSERT_TRUE(b.node->Pair(Context::withTimeout(Context::background(), 10s), *code).ok());
  auto statusOfA = [&] {
    for (const auto& st : b.node->Status()) {
      if (st.ID == aID) return st;
    }
    return PeerStatus{};
  };
  ASSERT_TRUE(eventually([&] { return statusOfA().Connected; }, 10s));
  EXPECT_EQ(statusOfA().Transport, "relay");
  EXPECT_EQ(b.node->Host->Net().ConnectednessTo(a.node->selfID()), p2p::Connectedness::Limited);

  // Streams may use the limited circuit (the host's ping answers anyone).
  auto s = b.node->OpenPeerStream(Context::withTimeout(Context::background(), 5s), aID,
                                  std::string(p2p::kPingProtocol));
  ASSERT_TRUE(s.ok()) << s.error().message();
  (void)(*s)->SetDeadline(deadlineIn(5s));
  std::string probe(32, 'p');
  ASSERT_FALSE(writeString(**s, probe));
  std::string echoed;
  while (echoed.size() < probe.size()) {
    std::uint8_t buf[64];
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    echoed.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(echoed, probe);
  (void)(*s)->Close();

  // A limited circuit does not count as connected: the reconnect passes dial
  // again and find the direct address the peer announced over the circuit.
  EXPECT_TRUE(eventually([&] { return statusOfA().Transport == "direct QUIC"; }, 12s));
}

TEST(NodeFakeRelay, APeerBehindARouterIsReachedThroughItsCircuitWithinThePairingDial) {
  // A UDP socket that reads nothing stands for the peer's LAN address seen
  // from another network: a QUIC dial to it hears nothing until it gives up.
  lk::test::SilentUdpSocket silent;
  ASSERT_NE(silent.port(), 0);

  FakeRelay relay;
  relay.expire = unixIn(1h);
  RealNode a, b;
  std::string aID = a.node->selfID().toString(), bID = b.node->selfID().toString();
  ASSERT_FALSE(b.node->UseRelay(b.ctx, relay.addr()));
  auto code = PairingCode(PeerRecord{1, bID, {silent.quicAddr() + "/p2p/" + bID,
                                              relay.addr() + "/p2p-circuit/p2p/" + bID}});
  ASSERT_TRUE(code.ok());
  // Pairing dials once, for a few seconds: the circuit must not wait for the
  // silent address to give up.
  ASSERT_TRUE(a.node->Pair(Context::withTimeout(Context::background(), 10s), *code).ok());
  PeerStatus st;
  for (const auto& s : a.node->Status()) {
    if (s.ID == bID) st = s;
  }
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.Transport, "relay");
  EXPECT_EQ(relay.circuits, 1);
}

TEST(NodeFakeRelay, RelayedPeerIsReportedAndPublished) {
  StreamRecorder reports{realClock()}, pubs{realClock()};  // outlive the relay's handlers
  FakeRelay relay;
  relay.expire = unixIn(1h);
  relay.host->SetStreamHandler(kConnectionReportProtocol, reports.handler());
  relay.host->SetStreamHandler(kAddressExchangeProtocol, pubs.handler());
  RealNode a, b;
  std::string aID = a.node->selfID().toString(), bID = b.node->selfID().toString();
  auto ctx = Context::withTimeout(Context::background(), 30s);

  ASSERT_FALSE(a.node->UseRelay(a.ctx, relay.addr()));
  std::string circuit = relay.addr() + "/p2p-circuit/p2p/" + aID;
  // A knows B by an address that does not answer; B knows A by its circuit only.
  ASSERT_FALSE(a.node->Peers->Add({1, bID, {"/ip4/192.0.2.1/udp/9/quic-v1/p2p/" + bID}}));
  auto code = PairingCode(PeerRecord{1, aID, {circuit}});
  ASSERT_TRUE(code.ok());
  ASSERT_TRUE(b.node->Pair(ctx, *code).ok());
  auto transportOf = [](Node& n, const std::string& peer) {
    for (const auto& st : n.Status()) {
      if (st.ID == peer) return st.Transport;
    }
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return transportOf(*b.node, aID) == "relay"; }, 15s));
  ASSERT_TRUE(eventually([&] { return transportOf(*a.node, bID) == "relay"; }, 15s));
  EXPECT_EQ(relay.circuits, 1);

  auto stopReports = a.node->StartConnectionReporter(a.ctx, relay.addr());
  ASSERT_TRUE(stopReports.ok()) << stopReports.error().message();
  ASSERT_TRUE(reports.waitFor(1, 10s));
  EXPECT_EQ(reports.all().back().data,
            "{\"peers\":[{\"peer_id\":\"" + bID + "\",\"transport\":\"relay\"}]}\n");

  auto stopPunch = a.node->StartRelayHolePunch(a.ctx, relay.addr(), "");
  ASSERT_TRUE(stopPunch.ok()) << stopPunch.error().message();
  ASSERT_TRUE(pubs.waitFor(1, 10s));
  // Loopback addresses are never direct candidates.
  EXPECT_EQ(pubs.all()[0].data, "{\"addrs\":{},\"neighborPeerId\":{\"" + bID + "\":true}}\n");
  (*stopPunch)();
  (*stopReports)();
}

// Where peers say they see the node: the relay's word goes into the
// addresses the host's upgrade offers a paired peer; strangers' claims do
// not, however many there are and however their IDs sort.
TEST(NodeFakeRelay, StrangersClaimsStayOutOfTheUpgradeAndTheRelaysObservationIsOffered) {
  // The relay's ID sorts after the strangers': walked in ID order, their
  // claims once filled the list before the relay's was reached.
  std::vector<p2p::PrivateKey> keys;
  for (int i = 0; i < 8; ++i) keys.push_back(*p2p::generateEd25519());
  auto idOf = [](const p2p::PrivateKey& k) { return p2p::PeerID::fromPublicKey(k.publicKey()); };
  auto relayKey = *std::max_element(keys.begin(), keys.end(), [&](auto& a, auto& b) { return idOf(a) < idOf(b); });
  FakeRelay relay("127.0.0.1", relayKey);
  ASSERT_TRUE(relay.host);
  relay.expire = unixIn(1h);
  // The relay sees the node behind a router, at the router's public side.
  const auto seenByRelay = *p2p::Multiaddr::parse("/ip4/198.51.100.7/udp/40001/quic-v1");
  p2p::IdentifyInfo relayInfo;
  relayInfo.agentVersion = "relay";
  relayInfo.listenAddrs = relay.host->Addrs();
  relayInfo.protocols = {std::string(p2p::kIdentifyProtocol), std::string(p2p::kHopProtocol)};
  relayInfo.observedAddr = seenByRelay;
  relay.host->SetStreamHandler(std::string(p2p::kIdentifyProtocol), [relayInfo](p2p::StreamPtr s) {
    Bytes msg = p2p::delimited(p2p::encodeIdentify(relayInfo));
    (void)s->Write(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
    (void)s->Close();
  });

  RealNode a;
  auto host = std::dynamic_pointer_cast<p2p::QuicHost>(a.node->Host);
  ASSERT_TRUE(host);
  const p2p::PeerID self = a.node->selfID();
  ASSERT_FALSE(a.node->UseRelay(a.ctx, relay.addr()));
  ASSERT_TRUE(eventually([&] {
    auto id = host->Identified(relay.host->ID());
    return id && id->observedAddr == seenByRelay;
  }));

  // Forty strangers with IDs below the relay's, each claiming to see the node
  // somewhere else, all still connected.
  std::vector<std::unique_ptr<p2p::testing::RawPeer>> strangers;
  std::vector<p2p::Multiaddr> claims;
  while (strangers.size() < 40) {
    auto r = p2p::testing::RawPeer::dial(host->ListenPort(), self);
    ASSERT_TRUE(r->conn);
    if (!(r->id < relay.host->ID())) continue;
    p2p::IdentifyInfo claim;
    claim.observedAddr =
        *p2p::Multiaddr::parse("/ip4/203.0.113." + std::to_string(strangers.size() + 1) + "/udp/4001/quic-v1");
    claims.push_back(claim.observedAddr);
    r->send(p2p::mss::encode(p2p::mss::kProtocolID) + p2p::mss::encode(p2p::kIdentifyPushProtocol) +
            p2p::delimited(p2p::encodeIdentify(claim)));
    ASSERT_TRUE(eventually([&] {
      auto id = host->Identified(r->id);
      return id && id->observedAddr == claims.back();
    }));
    strangers.push_back(std::move(r));
  }

  // A paired peer reaches the node through the relay; the node starts the
  // upgrade and names its addresses in CONNECT.
  auto peer = p2p::NewHost(Context::background(), *p2p::generateEd25519(), {"127.0.0.1", 0, nullptr, true},
                           quietTuning());
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  struct CloseAtEnd {
    std::shared_ptr<p2p::QuicHost> h;
    ~CloseAtEnd() { (void)h->Close(); }
  } closer{*peer};
  std::mutex mu;
  std::optional<std::vector<p2p::Multiaddr>> offered;
  (*peer)->SetRequestHandler(std::string(p2p::kDcutrProtocol), [&](p2p::StreamPtr s) {
    (void)s->SetDeadline(deadlineIn(5s));
    p2p::BufferedReader r(p2p::ioOf(*s).read);
    auto msg = r.readDelimited(p2p::kMaxNatMessage);
    auto connect = msg ? p2p::decodeHolePunch(*msg) : Result<p2p::HolePunchMsg>(msg.error());
    if (connect) {
      std::lock_guard lock(mu);
      offered = connect->addrs;
    }
    s->Reset();
  }, 10s);
  const p2p::PeerID peerID = (*peer)->ID();
  ASSERT_FALSE(a.node->Peers->Add(
      PeerRecord{1, peerID.toString(), {relay.addr() + "/p2p-circuit/p2p/" + peerID.toString()}}));
  a.node->Host->ConnMgr().Protect(peerID, kConfiguredNeighborTag);
  ASSERT_FALSE((*peer)->Connect(Context::withTimeout(Context::background(), 10s),
                                {self, {*p2p::Multiaddr::parse(relay.addr() + "/p2p-circuit/p2p/" + self.toString())}}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return offered.has_value();
  }, 15s));
  std::lock_guard lock(mu);
  std::string texts;
  for (const auto& m : *offered) texts += m.toString() + " ";
  EXPECT_NE(std::find(offered->begin(), offered->end(), seenByRelay), offered->end()) << texts;
  for (const auto& c : claims)
    EXPECT_EQ(std::find(offered->begin(), offered->end(), c), offered->end()) << c.toString() << " offered";
}

}  // namespace
}  // namespace lk::core::test
