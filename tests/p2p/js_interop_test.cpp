// Our host against js-libp2p over QUIC, both directions.
#include <gtest/gtest.h>

#include <thread>

#include "jsp2p.h"
#include "p2p/quic_host.h"
#include "p2p/raw_stream.h"
#include "raw_peer.h"
#include "support/eventually.h"

namespace lk::p2p {
namespace {

using namespace std::chrono_literals;
using testing::JsPeer;

// 16 << 20 is 16,777,216 bytes, so an echo of it takes 256 full reads of the 64 KiB buffers used
// below.
constexpr std::size_t k16MiB = 16 << 20;

// Each byte is i * 7 + i / 251, truncated to a char; the i / 251 term shifts the sequence every
// 251 bytes, so the data does not simply repeat every 256 bytes and a dropped or misplaced chunk
// shows up as a mismatch.
Bytes pattern(std::size_t n) {
  Bytes b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 7 + i / 251);
  return b;
}

// Port 0 lets the system pick a free loopback port, and port mapping is off so nothing outside the
// test is touched. The last HostOptions value is true here, while the TLS-only hosts in
// CircuitRelay pass false. On failure the EXPECT records it and nullptr is returned, so callers
// must ASSERT on the result.
std::shared_ptr<QuicHost> newHost() {
  auto key = generateEd25519();
  HostTuning t;
  t.portMapping = false;
  auto h = NewHost(Context::background(), *key, HostOptions{"127.0.0.1", 0, nullptr, true}, t);
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.ok() ? *h : nullptr;
}

// The loop ends on a read error, on a zero-length read (the remote closed its write side), or when
// Write returns an error. CloseWrite then lets the remote's own read loop end with a zero-length
// read.
void echoHandler(StreamPtr s) {
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = s->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    if (s->Write(buf.data(), *n)) break;
  }
  s->CloseWrite();
}

TEST(JsInterop, QuicBothWays) {
  if (!JsPeer::available()) GTEST_SKIP() << "js-libp2p not installed (scripts/setup.sh)";
  JsPeer js;
  // start returns an Error that is empty on success, hence ASSERT_FALSE; Connect and
  // WaitIdentified below follow the same convention.
  ASSERT_FALSE(js.start());
  auto h = newHost();
  ASSERT_TRUE(h);
  h->SetStreamHandler("/echo/1.0.0", echoHandler);
  auto jsID = PeerID::decode(js.id);
  ASSERT_TRUE(jsID.ok());
  auto jsAddr = Multiaddr::parse(js.addrs.at(0));
  ASSERT_TRUE(jsAddr.ok());

  // Ours to js: identify shows js's agent, ping, 16 MiB echo byte-exact.
  auto ctx = Context::withTimeout(Context::background(), 60s);
  ASSERT_FALSE(h->Connect(ctx, AddrInfo{*jsID, {*jsAddr}}));
  ASSERT_FALSE(h->WaitIdentified(ctx, *jsID));
  // rfind with position 0 can only match at the start, so this is a starts-with check on the agent
  // version.
  EXPECT_EQ(h->Identified(*jsID)->agentVersion.rfind("js-libp2p", 0), 0u) << h->Identified(*jsID)->agentVersion;
  auto rtt = h->Ping(ctx, *jsID);
  EXPECT_TRUE(rtt.ok()) << rtt.error().message();

  auto s = h->NewStream(ctx, *jsID, {"/echo/1.0.0"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  Bytes data = pattern(k16MiB);
  // Writing runs on its own thread so the echoed bytes are read back while sending continues; one
  // thread writing all 16 MiB before reading could stall once the undrained echo fills the stream.
  // CloseWrite after the write is what makes the echo handler see end of stream and close its side
  // in turn.
  std::thread w([&] {
    EXPECT_FALSE((*s)->Write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    (*s)->CloseWrite();
  });
  Bytes back;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = (*s)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    back.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  // The writer captures data and s by reference, so it must be joined before either goes away.
  w.join();
  EXPECT_TRUE(back == data) << back.size();

  // js to a second host of ours: js sees "talvo-core", pings it and echoes
  // 16 MiB through it.
  auto h2 = newHost();
  ASSERT_TRUE(h2);
  h2->SetStreamHandler("/echo/1.0.0", echoHandler);
  // js dials a multiaddr ending in /p2p/ and our peer ID, so it can check that it reached the
  // right host.
  std::string ours = h2->Addrs().at(0).toString() + "/p2p/" + h2->ID().toString();
  // call writes one JSON command line to the js peer and reads one JSON line back; a timeout or an
  // unparsable reply comes back as ok false with the error text.
  auto d = js.call({{"cmd", "dial"}, {"addr", ours}});
  ASSERT_TRUE(d["ok"].get<bool>()) << d.dump();
  EXPECT_EQ(d["agent"], "talvo-core");
  // The protocol list is dumped to text and searched, so the order of its entries does not matter.
  auto protos = d["protocols"].dump();
  EXPECT_NE(protos.find("/echo/1.0.0"), std::string::npos) << protos;
  EXPECT_NE(protos.find("/ipfs/id/1.0.0"), std::string::npos) << protos;
  auto p = js.call({{"cmd", "ping"}, {"addr", ours}});
  EXPECT_TRUE(p["ok"].get<bool>()) << p.dump();
  // The 16 MiB echo gets 120 s instead of the default 60 s.
  auto e = js.call({{"cmd", "echo"}, {"addr", ours}, {"size", k16MiB}}, 120s);
  ASSERT_TRUE(e["ok"].get<bool>()) << e.dump();
  EXPECT_TRUE(e["same"].get<bool>()) << e.dump();
  // h2 also identifies js over the inbound connection that js opened.
  ASSERT_FALSE(h2->WaitIdentified(ctx, *jsID));
  EXPECT_EQ(h2->Identified(*jsID)->agentVersion.rfind("js-libp2p", 0), 0u);
  h->Close();
  h2->Close();
}

}  // namespace
}  // namespace lk::p2p

namespace lk::p2p {
namespace {

// The result is a string so that EXPECT_EQ prints what went wrong: "error: ..." if the stream
// could not open, otherwise "same" or the number of bytes that came back. allowLimited lets the
// stream use a limited relayed connection, and a reason is passed along with it.
Bytes echoThrough(const std::shared_ptr<QuicHost>& h, const PeerID& to, std::size_t n, bool allowLimited) {
  DialOptions o;
  o.allowLimited = allowLimited;
  o.allowLimitedReason = "test";
  auto ctx = Context::withTimeout(Context::background(), 30s);
  auto s = h->NewStream(ctx, to, {"/echo/1.0.0"}, o);
  if (!s.ok()) return "error: " + s.error().message();
  Bytes data = pattern(n);
  std::thread w([&] {
    (*s)->Write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    (*s)->CloseWrite();
  });
  Bytes back;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto r = (*s)->Read(buf.data(), buf.size());
    if (!r.ok() || *r == 0) break;
    back.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  w.join();
  return back == data ? "same" : "differs (" + std::to_string(back.size()) + " bytes)";
}

// An accepting host may register a connection slightly after the dialing side returns, so this
// polls up to 200 times at 10 ms, about 2 s, and gives nullptr if none appears.
ConnPtr onlyConn(const std::shared_ptr<QuicHost>& h, const PeerID& p) {
  for (int i = 0; i < 200; ++i) {
    auto cs = h->Net().ConnsToPeer(p);
    if (!cs.empty()) return cs[0];
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

TEST(JsInterop, CircuitRelay) {
  if (!JsPeer::available()) GTEST_SKIP() << "js-libp2p not installed (scripts/setup.sh)";
  JsPeer relay, limitedRelay, js;
  ASSERT_FALSE(relay.start({"--relay"}));
  ASSERT_FALSE(limitedRelay.start({"--relay", "--relay-limit"}));
  ASSERT_FALSE(js.start());
  auto a = newHost(), b = newHost(), c = newHost();
  ASSERT_TRUE(a && b && c);
  for (auto& h : {a, b, c}) h->SetStreamHandler("/echo/1.0.0", echoHandler);
  auto info = [](const JsPeer& p) {
    return AddrInfo{*PeerID::decode(p.id), {*Multiaddr::parse(p.addrs.at(0))}};
  };
  auto ctx = Context::withTimeout(Context::background(), 60s);

  // a holds a reservation on both relays.
  auto res = a->Reserve(ctx, info(relay));
  ASSERT_TRUE(res.ok()) << res.error().message();
  // A reservation must carry an expiry in the future and at least one address.
  EXPECT_GT(res->expiry, std::chrono::system_clock::now());
  EXPECT_FALSE(res->addrs.empty());
  auto res2 = a->Reserve(ctx, info(limitedRelay));
  ASSERT_TRUE(res2.ok()) << res2.error().message();

  // Relay address, then /p2p-circuit, then the target's ID: dialing this reaches a through the
  // relay where a holds its reservation.
  std::string circuit = relay.addrs.at(0) + "/p2p-circuit/p2p/" + a->ID().toString();
  std::string limitedCircuit = limitedRelay.addrs.at(0) + "/p2p-circuit/p2p/" + a->ID().toString();

  // Our second host reaches a through the relay (Noise, yamux), echo both ways.
  ASSERT_FALSE(b->Connect(ctx, AddrInfo{a->ID(), {*Multiaddr::parse(circuit)}}));
  auto bc = onlyConn(b, a->ID());
  ASSERT_TRUE(bc);
  EXPECT_TRUE(bc->RemoteMultiaddr().has(proto::P2PCircuit));
  EXPECT_FALSE(bc->Limited());
  // The cast yields null, so the relayed connection does not offer the datagram interface.
  EXPECT_EQ(std::dynamic_pointer_cast<DatagramCapableConn>(bc), nullptr);
  EXPECT_EQ(echoThrough(b, a->ID(), 1 << 20, false), "same");
  // a sees the same relayed connection from its side, also not limited.
  auto ac = onlyConn(a, b->ID());
  ASSERT_TRUE(ac);
  EXPECT_FALSE(ac->Limited());
  // 300000 is not a multiple of 65536, so the last read is a partial one (4 full buffers, then
  // 37856 bytes).
  EXPECT_EQ(echoThrough(a, b->ID(), 300000, false), "same");
  ASSERT_FALSE(b->WaitIdentified(ctx, a->ID()));
  EXPECT_EQ(b->Identified(a->ID())->agentVersion, "talvo-core");

  // A js peer reaches a through the relay.
  auto viaRelay = js.call({{"cmd", "dial"}, {"addr", circuit}});
  ASSERT_TRUE(viaRelay["ok"].get<bool>()) << viaRelay.dump();
  EXPECT_EQ(viaRelay["agent"], "talvo-core");
  // The first relay sets no limit, so js reports its relayed connection as unlimited.
  EXPECT_FALSE(viaRelay["limited"].get<bool>());
  auto e = js.call({{"cmd", "echo"}, {"addr", circuit}, {"size", 100000}});
  ASSERT_TRUE(e["ok"].get<bool>()) << e.dump();
  EXPECT_TRUE(e["same"].get<bool>()) << e.dump();

  // Through the relay that sets a limit, the connection is limited on both
  // sides, and only streams that allow limited connections use it.
  DialOptions lim;
  lim.allowLimited = true;
  lim.allowLimitedReason = "test";
  // The dial options allow a limited connection, which is the only kind the limiting relay gives.
  ASSERT_FALSE(c->Connect(ctx, AddrInfo{a->ID(), {*Multiaddr::parse(limitedCircuit)}}, lim));
  auto cc = onlyConn(c, a->ID());
  ASSERT_TRUE(cc);
  EXPECT_TRUE(cc->Limited());
  // With only a limited connection open, connectedness reports Limited rather than connected.
  EXPECT_EQ(c->Net().ConnectednessTo(a->ID()), Connectedness::Limited);
  EXPECT_EQ(echoThrough(c, a->ID(), 4096, true), "same");
  auto ca = onlyConn(a, c->ID());
  ASSERT_TRUE(ca);
  EXPECT_TRUE(ca->Limited());
  // Without direct addresses to fall back on, a stream that does not allow
  // limited connections is refused.
  c->Peerstore().ClearAddrs(a->ID());
  auto refused = c->NewStream(ctx, a->ID(), {"/echo/1.0.0"});
  EXPECT_FALSE(refused.ok());
  // The refused stream leaves the existing limited connection in place.
  EXPECT_EQ(c->Net().ConnectednessTo(a->ID()), Connectedness::Limited);

  // Hosts without Noise secure their relayed connections with TLS.
  HostTuning t;
  t.portMapping = false;
  auto d = NewHost(Context::background(), *generateEd25519(), HostOptions{"127.0.0.1", 0, nullptr, false}, t);
  auto e2 = NewHost(Context::background(), *generateEd25519(), HostOptions{"127.0.0.1", 0, nullptr, false}, t);
  ASSERT_TRUE(d.ok() && e2.ok());
  (*d)->SetStreamHandler("/echo/1.0.0", echoHandler);
  // d reserves on the unlimited relay; e2 then reaches it through that relay with TLS, as neither
  // host has Noise.
  ASSERT_TRUE((*d)->Reserve(ctx, info(relay)).ok());
  std::string tlsCircuit = relay.addrs.at(0) + "/p2p-circuit/p2p/" + (*d)->ID().toString();
  Error te = (*e2)->Connect(ctx, AddrInfo{(*d)->ID(), {*Multiaddr::parse(tlsCircuit)}});
  ASSERT_FALSE(te) << te.message();
  EXPECT_EQ(echoThrough(*e2, (*d)->ID(), 200000, false), "same");

  a->Close();
  b->Close();
  c->Close();
  (*d)->Close();
  (*e2)->Close();
}

// Strangers that never answer identify, holding every chore thread they may,
// leave the upgrade of a paired peer that reaches us through our relay room:
// once identify says the peer speaks the upgrade protocol, the host asks the
// gate whether to start it.
TEST(JsInterop, SilentStrangersLeaveAPairedPeersUpgradeRoom) {
  if (!JsPeer::available()) GTEST_SKIP() << "js-libp2p not installed (scripts/setup.sh)";
  JsPeer relay;
  ASSERT_FALSE(relay.start({"--relay"}));
  const PeerID relayID = *PeerID::decode(relay.id);
  HostTuning t;
  t.portMapping = false;
  t.negotiationTimeout = 60s;  // identify's own 30 s bound the strangers' hold
  auto b = NewHost(Context::background(), *generateEd25519(), HostOptions{"127.0.0.1", 0, nullptr, true}, t);
  ASSERT_TRUE(b.ok()) << b.error().message();
  auto c = newHost();
  ASSERT_TRUE(c);
  // Atomic because the gate is called from the host's threads while the test thread polls it.
  std::atomic<bool> asked{false};
  (*b)->SetHolePunchGate([&, cid = c->ID()](const PeerID& p) {
    if (p == cid) asked = true;
    // Refusing keeps any punch from starting; the test only checks that the gate was consulted for
    // c.
    return false;
  });
  auto ctx = Context::withTimeout(Context::background(), 60s);
  (*b)->ConnMgr().Protect(relayID, "talvo-relay-transport");
  auto res = (*b)->Reserve(ctx, AddrInfo{relayID, {*Multiaddr::parse(relay.addrs.at(0))}});
  ASSERT_TRUE(res.ok()) << res.error().message();

  // kStrangerChores + kReservedChores strangers connect to b and never answer identify; the wait
  // holds until kStrangerChores of them are being served, that is, every chore thread strangers
  // may take is busy.
  testing::SilentStrangers strangers(kStrangerChores + kReservedChores, (*b)->ListenPort(), (*b)->ID());
  ASSERT_TRUE(lk::test::eventually([&] { return strangers.asked() >= kStrangerChores; }, 20000ms))
      << strangers.connected() << " strangers connected, " << strangers.asked() << " asked";

  (*b)->ConnMgr().Protect(c->ID(), "talvo-configured-neighbor");
  // c reaches b through the relay where b holds its reservation, using b's circuit address.
  const std::string circuit = relay.addrs.at(0) + "/p2p-circuit/p2p/" + (*b)->ID().toString();
  Error e = c->Connect(ctx, AddrInfo{(*b)->ID(), {*Multiaddr::parse(circuit)}});
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(lk::test::eventually([&] { return asked.load(); }, 15000ms)) << "the upgrade was never considered";
  // No further stranger was served, yet c's upgrade was still considered, so it ran on room the
  // strangers could not take.
  EXPECT_EQ(strangers.asked(), kStrangerChores);
  c->Close();
  (*b)->Close();
}

}  // namespace
}  // namespace lk::p2p
