#include "p2p/quic_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "p2p/hole_punch.h"
#include "p2p/identify.h"
#include "p2p/multistream.h"
#include "p2p/nat_services.h"
#include "p2p/peerstore.h"
#include "p2p/quic_transport.h"
#include "p2p/raw_stream.h"
#include "p2p/tls_cert.h"
#include "quic/connection.h"
#include "quic/endpoint.h"
#include "raw_peer.h"
#include "support/eventually.h"
#include "support/memory.h"
#include "support/net.h"

namespace lk::p2p {
namespace {

using namespace std::chrono_literals;

HostTuning testTuning() {
  HostTuning t;
  t.portMapping = false;
  return t;
}

std::shared_ptr<QuicHost> newTestHost(HostTuning t = testTuning()) {
  auto key = generateEd25519();
  EXPECT_TRUE(key.ok());
  auto h = NewHost(Context::background(), *key, HostOptions{"127.0.0.1", 0, nullptr, true}, std::move(t));
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.ok() ? *h : nullptr;
}

AddrInfo infoOf(const std::shared_ptr<QuicHost>& h) { return AddrInfo{h->ID(), h->Addrs()}; }

ContextPtr timeout(Duration d = 10s) { return Context::withTimeout(Context::background(), d); }

Bytes readAll(Stream& s) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

void echoHandler(StreamPtr s) {
  std::uint8_t buf[65536];
  for (;;) {
    auto n = s->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    if (s->Write(buf, *n)) break;
  }
  s->CloseWrite();
}

TEST(NewHost, ChecksAndTexts) {
  auto key = generateEd25519();
  ASSERT_TRUE(key.ok());
  struct Case {
    ContextPtr ctx;
    HostOptions o;
    const char* want;
  };
  auto bg = Context::background();
  const Case cases[] = {
      {nullptr, {"127.0.0.1", 0, nullptr, true}, "context is nil"},
      {bg, {"127.0.0.1", -1, nullptr, true}, "invalid UDP port -1"},
      {bg, {"127.0.0.1", 65536, nullptr, true}, "invalid UDP port 65536"},
      {bg, {"::1", 0, nullptr, true}, "listen IP must be IPv4: \"::1\""},
      {bg, {"::ffff:10.0.0.1", 0, nullptr, true}, "listen IP must be IPv4: \"::ffff:10.0.0.1\""},
      {bg, {"localhost", 0, nullptr, true}, "listen IP must be IPv4: \"localhost\""},
      {bg, {"127.0.0.1", 0, std::make_shared<ExtraTransportSpec>(), true}, "extra transports are not supported"},
  };
  for (const auto& c : cases) {
    auto h = NewHost(c.ctx, *key, c.o, testTuning());
    ASSERT_FALSE(h.ok()) << c.want;
    EXPECT_EQ(h.error().message(), c.want);
  }
  // The port check comes before the address check.
  auto h = NewHost(bg, *key, {"::1", 70000, nullptr, true}, testTuning());
  EXPECT_EQ(h.error().message(), "invalid UDP port 70000");
}

TEST(NewHost, ListenAddressesAndSecurity) {
  auto key = generateEd25519();
  auto bg = Context::background();
  // Empty and 0.0.0.0 listen on every IPv4 interface, loopback included.
  for (const char* ip : {"", "0.0.0.0"}) {
    auto h = NewHost(bg, *key, {ip, 0, nullptr, true}, testTuning());
    ASSERT_TRUE(h.ok()) << h.error().message();
    std::string want = "/ip4/127.0.0.1/udp/" + std::to_string((*h)->ListenPort()) + "/quic-v1";
    bool found = false;
    for (auto& a : (*h)->Addrs()) found = found || a.toString() == want;
    EXPECT_TRUE(found) << ip;
    EXPECT_EQ((*h)->SecurityProtocols(), (std::vector<std::string>{"/noise", "/tls/1.0.0"}));
    (*h)->Close();
  }
  auto h = NewHost(bg, *key, {"127.0.0.1", 0, nullptr, false}, testTuning());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)->SecurityProtocols(), std::vector<std::string>{"/tls/1.0.0"});
  ASSERT_EQ((*h)->Addrs().size(), 1u);
  // A taken port is the library's error, returned unchanged.
  auto taken = NewHost(bg, *key, {"127.0.0.1", (*h)->ListenPort(), nullptr, true}, testTuning());
  EXPECT_FALSE(taken.ok());
  (*h)->Close();
}

TEST(Host, StreamsIdentifyAndPing) {
  auto a = newTestHost(), b = newTestHost();
  ASSERT_TRUE(a && b);
  b->SetStreamHandler("/echo/1.0.0", echoHandler);

  std::atomic<int> aUp{0}, aDown{0}, bUp{0};
  a->Net().Notify({[&](const ConnPtr&) { ++aUp; }, [&](const ConnPtr&) { ++aDown; }});
  b->Net().Notify({[&](const ConnPtr& c) {
                     EXPECT_EQ(c->RemotePeer(), a->ID());
                     ++bUp;
                   },
                   nullptr});

  auto ctx = timeout();
  ASSERT_FALSE(a->Connect(ctx, infoOf(b)));
  EXPECT_EQ(a->Net().ConnectednessTo(b->ID()), Connectedness::Connected);
  auto conns = a->Net().ConnsToPeer(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_FALSE(conns[0]->Limited());
  EXPECT_EQ(conns[0]->RemoteMultiaddr(), b->Addrs()[0]);
  EXPECT_LE(conns[0]->Opened(), std::chrono::system_clock::now());

  // A stream offered two protocols takes the one served; data is exact.
  auto s = a->NewStream(ctx, b->ID(), {"/nothing/1.0.0", "/echo/1.0.0"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->Protocol(), "/echo/1.0.0");
  EXPECT_EQ((*s)->Connection()->RemotePeer(), b->ID());
  Bytes payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  std::thread w([&] {
    EXPECT_FALSE((*s)->Write(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    (*s)->CloseWrite();
  });
  EXPECT_EQ(readAll(**s), payload);
  w.join();

  auto none = a->NewStream(ctx, b->ID(), {"/nothing/1.0.0"});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(mss::errNotSupported()));

  // Identify both ways shows the agent and the protocols.
  ASSERT_FALSE(a->WaitIdentified(ctx, b->ID()));
  ASSERT_FALSE(b->WaitIdentified(ctx, a->ID()));
  auto idB = a->Identified(b->ID());
  ASSERT_TRUE(idB);
  EXPECT_EQ(idB->agentVersion, "talvo-core");
  EXPECT_NE(std::find(idB->protocols.begin(), idB->protocols.end(), "/echo/1.0.0"), idB->protocols.end());
  EXPECT_EQ(b->Identified(a->ID())->observedAddr, b->Addrs()[0]);

  // Identify push tells a about a new protocol of b.
  b->SetStreamHandler("/late/1.0.0", echoHandler);
  bool pushed = false;
  for (int i = 0; i < 200 && !pushed; ++i) {
    auto cur = a->Identified(b->ID());
    pushed = std::find(cur->protocols.begin(), cur->protocols.end(), "/late/1.0.0") != cur->protocols.end();
    if (!pushed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(pushed);

  auto rtt = a->Ping(ctx, b->ID());
  ASSERT_TRUE(rtt.ok()) << rtt.error().message();

  EXPECT_EQ(aUp.load(), 1);
  for (int i = 0; i < 100 && bUp.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bUp.load(), 1);
  ASSERT_FALSE(a->Net().ClosePeer(b->ID()));
  for (int i = 0; i < 200 && aDown.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(aDown.load(), 1);
  EXPECT_EQ(a->Net().ConnectednessTo(b->ID()), Connectedness::NotConnected);

  // NewStream connects again from the address book.
  auto again = a->NewStream(ctx, b->ID(), {"/echo/1.0.0"});
  EXPECT_TRUE(again.ok());
  a->Close();
  b->Close();
}

TEST(Host, DialChecksThePeerIDAndBacksOff) {
  auto a = newTestHost(), b = newTestHost(), c = newTestHost();
  ASSERT_TRUE(a && b && c);
  auto ctx = timeout();
  // c's addresses under b's ID: the TLS check refuses c.
  Error e = a->Connect(ctx, AddrInfo{b->ID(), c->Addrs()});
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("peer id mismatch"), std::string::npos) << e.message();
  EXPECT_EQ(a->Net().ConnectednessTo(b->ID()), Connectedness::NotConnected);
  // The failure backs off further dials until cleared.
  a->Peerstore().AddAddrs(b->ID(), b->Addrs(), kPermanentAddrTTL);
  e = a->Connect(ctx, AddrInfo{b->ID(), {}});
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("dial backoff"), std::string::npos) << e.message();
  a->Net().ClearBackoff(b->ID());
  EXPECT_FALSE(a->Connect(ctx, AddrInfo{b->ID(), {}}));

  // An address that names its peer is dialled only for that peer.
  auto withID = Multiaddr::parse(c->Addrs()[0].toString() + "/p2p/" + c->ID().toString());
  ASSERT_TRUE(withID.ok());
  EXPECT_FALSE(a->Connect(ctx, AddrInfo{c->ID(), {*withID}}));

  Error self = a->Connect(ctx, infoOf(a));
  EXPECT_EQ(self.message(), "dial to self attempted");
  Error none = a->Connect(ctx, AddrInfo{newTestHost()->ID(), {}});
  EXPECT_NE(none.message().find("no addresses"), std::string::npos);
  a->Close();
  b->Close();
  c->Close();
}

TEST(Host, APeerPresentingAnotherHostsExtensionIsRefusedBothWays) {
  // A stranger that copied b's certificate extension into a certificate of
  // its own: it names b's key, but the signature is over b's certificate.
  auto bKey = generateEd25519();
  ASSERT_TRUE(bKey.ok());
  const PeerID b = PeerID::fromPublicKey(bKey->publicKey());
  auto now = std::chrono::system_clock::now();
  Bytes stolen;
  auto genuine = makeTlsIdentityWith(now, [&](ByteView spki) -> Result<std::vector<Bytes>> {
    stolen = encodeSignedKey(bKey->publicKey().marshal(), *bKey->sign(Bytes(kTlsSignaturePrefix) + Bytes(spki)));
    return std::vector<Bytes>{stolen};
  });
  auto forged =
      makeTlsIdentityWith(now, [&](ByteView) -> Result<std::vector<Bytes>> { return std::vector<Bytes>{stolen}; });
  ASSERT_TRUE(genuine.ok() && forged.ok());
  std::string err;
  quic::Settings s;
  s.tls.alpn = {std::string(kLibp2pAlpn)};
  s.tls.credentials = quic::TlsCredentials::FromPem(forged->certPem, forged->keyPem, &err);
  ASSERT_TRUE(s.tls.credentials) << err;
  s.tls.verifyPeer = [](const std::vector<std::vector<std::uint8_t>>&) { return true; };
  auto ep = quic::Endpoint::Open("127.0.0.1:0", &err);
  ASSERT_TRUE(ep) << err;
  ep->Listen(s);
  auto a = newTestHost();
  ASSERT_TRUE(a);

  // a dials the stranger expecting b.
  auto addr = Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(ep->LocalPort()) + "/quic-v1");
  ASSERT_TRUE(addr.ok());
  Error e = a->Connect(timeout(), AddrInfo{b, {*addr}});
  EXPECT_TRUE(e) << "the forged certificate passed for b";
  EXPECT_NE(e.message().find("signature invalid"), std::string::npos) << e.message();
  a->Net().ClosePeer(b);

  // The stranger dials a as b.
  std::string aAddr = a->Addrs()[0].toString();  // /ip4/127.0.0.1/udp/PORT/quic-v1
  std::size_t at = aAddr.find("/udp/") + 5;
  quic::QuicError qe;
  auto c = ep->Dial(timeout(), "127.0.0.1:" + aAddr.substr(at, aAddr.find('/', at) - at), s, &qe);
  EXPECT_TRUE(!c || c->WaitClosed(quic::Now() + 2s)) << "a kept the stranger's connection";
  EXPECT_EQ(a->Net().ConnectednessTo(b), Connectedness::NotConnected);
  a->Close();
  ep->Close();
}

TEST(Host, AnAddressThatNeverAnswersDoesNotHoldUpTheOthers) {
  // A UDP socket that reads nothing stands for a LAN address seen from
  // another network; it sorts before b's own address in the address book.
  lk::test::SilentUdpSocket silent;
  ASSERT_NE(silent.port(), 0);
  auto dead = Multiaddr::parse(silent.quicAddr());
  ASSERT_TRUE(dead.ok());

  auto a = newTestHost();
  auto key = generateEd25519();
  ASSERT_TRUE(key.ok());
  auto hb = NewHost(Context::background(), *key, HostOptions{"127.0.0.3", 0, nullptr, true}, testTuning());
  ASSERT_TRUE(a && hb.ok());
  auto b = *hb;
  std::vector<Multiaddr> addrs{*dead};
  for (const auto& m : b->Addrs()) addrs.push_back(m);
  ASSERT_EQ(addrs.size(), 2u);
  auto start = std::chrono::steady_clock::now();
  Error e = a->Connect(timeout(5s), AddrInfo{b->ID(), addrs});
  EXPECT_FALSE(e) << e.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(a->Net().ConnectednessTo(b->ID()), Connectedness::Connected);
  EXPECT_EQ(a->Net().ConnsToPeer(b->ID()).size(), 1u);
  a->Close();
  b->Close();
}

TEST(Host, AnAddressOfAnotherQuicVersionFailsWithUnknownQuicVersion) {
  auto a = newTestHost(), b = newTestHost();
  ASSERT_TRUE(a && b);
  // b's own port under the pre-standard version's name.
  std::string v1 = b->Addrs()[0].toString();
  auto draft = Multiaddr::parse(v1.substr(0, v1.size() - std::string("-v1").size()));
  ASSERT_TRUE(draft.ok());
  ASSERT_EQ(draft->toString().substr(draft->toString().size() - 5), "/quic");
  Error e = a->Connect(timeout(5s), AddrInfo{b->ID(), {*draft}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "failed to dial " + b->ID().toString() + ": unknown QUIC version");
  // Beside an address of our version it costs nothing.
  a->Net().ClearBackoff(b->ID());
  e = a->Connect(timeout(5s), AddrInfo{b->ID(), {*draft, b->Addrs()[0]}});
  EXPECT_FALSE(e) << e.message();
  a->Close();
  b->Close();
}

TEST(Host, ADialEndsWhenThePeerReachesUsFromAnAddressWeDidNotList) {
  // a knows b only at an address that no longer answers (an old NAT
  // mapping); b reaches a meanwhile. That connection is the answer: a's dial
  // ends with it instead of retrying the stale address to its time-out.
  lk::test::SilentUdpSocket stale;
  auto dead = Multiaddr::parse(stale.quicAddr());
  ASSERT_TRUE(dead.ok());
  auto a = newTestHost(), b = newTestHost();
  ASSERT_TRUE(a && b);
  std::thread peer([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(b->Connect(timeout(5s), infoOf(a)));
  });
  DialOptions o;
  o.forceDirect = true;
  auto start = std::chrono::steady_clock::now();
  Error e = a->Connect(timeout(8s), AddrInfo{b->ID(), {*dead}}, o);
  auto took = std::chrono::steady_clock::now() - start;
  peer.join();
  EXPECT_FALSE(e) << e.message();
  EXPECT_LT(took, 3s);
  EXPECT_EQ(a->Net().ConnectednessTo(b->ID()), Connectedness::Connected);
  // No back-off was recorded: the next dial is not refused.
  EXPECT_FALSE(a->Connect(timeout(1s), AddrInfo{b->ID(), {}}));
  a->Close();
  b->Close();
}

// A dial that finds another dial to the same peer under way waits for it only
// as long as its own context allows.
TEST(Host, ADialWaitingBehindAnotherKeepsToItsOwnContext) {
  lk::test::SilentUdpSocket silent;
  ASSERT_NE(silent.port(), 0);
  auto dead = Multiaddr::parse(silent.quicAddr());
  ASSERT_TRUE(dead.ok());
  auto a = newTestHost();
  ASSERT_TRUE(a);
  auto key = generateEd25519();
  ASSERT_TRUE(key.ok());
  PeerID nobody = PeerID::fromPublicKey(key->publicKey());
  // The slow dial: nothing answers, so it runs until its own 4 s are up.
  auto slowCtx = timeout(4s);
  std::thread slow([&] { a->Connect(slowCtx, AddrInfo{nobody, {*dead}}); });
  std::this_thread::sleep_for(200ms);
  for (auto limit : {300ms, 800ms}) {
    auto start = std::chrono::steady_clock::now();
    Error e = a->Connect(timeout(limit), AddrInfo{nobody, {}});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "context deadline exceeded");
    EXPECT_LT(took, limit + 300ms);
  }
  // A waiter whose context is cancelled leaves at once too.
  auto cancelled = Context::withCancel(Context::background());
  std::thread waiter([&] {
    Error e = a->Connect(cancelled, AddrInfo{nobody, {}});
    EXPECT_EQ(e.message(), "context canceled");
  });
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  cancelled->cancel();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  slow.join();
  a->Close();
}

TEST(Host, DatagramsOnDirectConnections) {
  auto a = newTestHost(), b = newTestHost();
  ASSERT_TRUE(a && b);
  auto ctx = timeout();
  ASSERT_FALSE(a->Connect(ctx, infoOf(b)));
  for (int i = 0; i < 100 && b->Net().ConnsToPeer(a->ID()).empty(); ++i) std::this_thread::sleep_for(10ms);
  auto ca = std::dynamic_pointer_cast<DatagramCapableConn>(a->Net().ConnsToPeer(b->ID()).at(0));
  auto cb = std::dynamic_pointer_cast<DatagramCapableConn>(b->Net().ConnsToPeer(a->ID()).at(0));
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->MaxDatagramSize(), 1280u);
  EXPECT_FALSE(ca->SetDatagramReadDeadline(MonoTime{}));
  cb->AttachDatagramReader();  // kept for a reader only
  ASSERT_FALSE(ca->SendDatagram(ctx, "TCU\x01hello"));
  auto got = cb->ReceiveDatagram(ctx);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "TCU\x01hello");
  // A wait ends with the caller's context.
  auto quick = Context::withTimeout(Context::background(), 50ms);
  auto r = cb->ReceiveDatagram(quick);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  cb->DetachDatagramReader();
  a->Close();
  b->Close();
}

TEST(Transport, OptionsAndDatagramSwitch) {
  auto key = generateEd25519();
  auto psk = NewTransport(*key, "secret", {});
  ASSERT_FALSE(psk.ok());
  EXPECT_EQ(psk.error().message(), "QUIC doesn't support private networks yet");
  auto failing = NewTransport(*key, {}, {WithDatagrams(), [](QuicTransport&) { return Error::New("opt failed"); }});
  EXPECT_EQ(failing.error().message(), "opt failed");
  auto plain = NewTransport(*key, {}, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)->DatagramsSupported());
  auto with = NewTransport(*key, {}, {WithDatagrams()});
  ASSERT_TRUE(with.ok());
  EXPECT_TRUE((*with)->DatagramsEnabled());
  EXPECT_TRUE((*with)->DatagramsSupported());

  // Without the option, connections refuse datagram calls.
  auto server = NewTransport(*key, {}, {});
  auto k2 = generateEd25519();
  auto client = NewTransport(*k2, {}, {});
  ASSERT_FALSE((*server)->Listen("127.0.0.1", 0, {}));
  ASSERT_FALSE((*client)->Listen("127.0.0.1", 0, {}));
  auto ctx = timeout();
  auto tc = (*client)->Dial(ctx, "127.0.0.1:" + std::to_string((*server)->LocalPort()),
                            PeerID::fromPublicKey(key->publicKey()));
  ASSERT_TRUE(tc.ok()) << tc.error().message();
  EXPECT_EQ((*tc)->MaxDatagramSize(), 0u);
  EXPECT_EQ((*tc)->SendDatagram(ctx, "x").message(), "datagrams not supported");
  EXPECT_EQ((*tc)->SetDatagramReadDeadline(MonoTime{}).message(), "datagrams not supported");
  EXPECT_EQ((*tc)->Transport(), "quic-v1");
  EXPECT_NE((*tc)->ID().find("->/ip4/127.0.0.1/udp/"), std::string::npos);
  (*client)->Close();
  (*server)->Close();
}

TEST(Host, BoundsOnInboundStreams) {
  HostTuning t = testTuning();
  t.maxInboundHandlers = 2;
  t.negotiationTimeout = 300ms;
  auto a = newTestHost(), b = newTestHost(t);
  ASSERT_TRUE(a && b);
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  b->SetStreamHandler("/hold/1.0.0", [&](StreamPtr s) {
    ++running;
    while (!release) std::this_thread::sleep_for(5ms);
    s->Close();
  });
  auto ctx = timeout();
  ASSERT_FALSE(a->Connect(ctx, infoOf(b)));
  // Identify from b's side may occupy a slot briefly; wait for it.
  ASSERT_FALSE(a->WaitIdentified(ctx, b->ID()));
  ASSERT_FALSE(b->WaitIdentified(ctx, a->ID()));
  std::this_thread::sleep_for(50ms);
  std::vector<StreamPtr> held;
  for (int i = 0; i < 2; ++i) {
    auto s = a->NewStream(ctx, b->ID(), {"/hold/1.0.0"});
    ASSERT_TRUE(s.ok()) << s.error().message();
    held.push_back(*s);
  }
  for (int i = 0; i < 200 && running.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running.load(), 2);
  // The third stream is reset at once.
  auto third = a->NewStream(ctx, b->ID(), {"/hold/1.0.0"});
  EXPECT_FALSE(third.ok());
  release = true;

  // A stream that never negotiates is dropped after the negotiation deadline.
  auto conn = std::dynamic_pointer_cast<HostConnBase>(a->Net().ConnsToPeer(b->ID()).at(0));
  ASSERT_TRUE(conn);
  auto raw = conn->OpenRaw(ctx);
  ASSERT_TRUE(raw.ok());
  std::uint8_t one = 0x13;
  ASSERT_FALSE((*raw)->Write(&one, 1));
  (*raw)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  std::uint8_t buf[64];
  auto n = (*raw)->Read(buf, sizeof buf);
  EXPECT_FALSE(n.ok() && *n > 0);
  a->Close();
  b->Close();
}

TEST(Host, OperationsAfterCloseReturnErrors) {
  auto a = newTestHost(), b = newTestHost();
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->Connect(timeout(), infoOf(b)));
  ASSERT_FALSE(a->Close());
  EXPECT_FALSE(a->Close());
  auto ctx = timeout();
  EXPECT_TRUE(a->Connect(ctx, infoOf(b)));
  EXPECT_FALSE(a->NewStream(ctx, b->ID(), {"/x"}).ok());
  EXPECT_FALSE(a->Reserve(ctx, infoOf(b)).ok());
  EXPECT_TRUE(a->Net().Conns().empty());
  EXPECT_TRUE(a->Addrs().empty());
  a->Net().ClearBackoff(b->ID());
  EXPECT_FALSE(a->Net().ClosePeer(b->ID()));
  b->Close();
}

// Strangers driving raw QUIC streams at b: some negotiate a request protocol
// and say nothing more, some send half a request and stop. Idle streams start
// no handler; half-sent requests hold at most the strangers' share of
// handlers, and a newcomer still gets its answer, taking a slot from the
// biggest holder.
TEST(Host, StrangersIdleAndHalfSentRequestsLeaveRoomForANewcomer) {
  auto b = newTestHost();
  ASSERT_TRUE(b);
  std::atomic<int> started{0}, running{0};
  auto lineHandler = [&](StreamPtr s) {
    ++started;
    ++running;
    s->SetDeadline(std::chrono::steady_clock::now() + 20s);
    BufferedReader r(ioOf(*s).read);
    Bytes line;
    while (line.size() < 256) {
      auto c = r.readExact(1);
      if (!c.ok() || *c == "\n") break;
      line += *c;
    }
    const Bytes reply = "got " + line + "\n";
    if (!s->Write(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size())) s->Close();
    --running;
  };
  for (const char* p : {"/req/1.0.0", "/req/2.0.0"}) b->SetRequestHandler(p, lineHandler, 20s);

  auto dialRaw = [&] { return testing::RawPeer::dial(b->ListenPort(), b->ID()); };
  const Bytes header = mss::encode(mss::kProtocolID);
  std::vector<std::unique_ptr<testing::RawPeer>> strangers;
  strangers.push_back(dialRaw());
  ASSERT_TRUE(strangers.back()->conn);
  for (int i = 0; i < 200; ++i) strangers.back()->send(header + mss::encode("/req/1.0.0"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(started.load(), 0) << "an idle stream started a handler";

  for (int i = 0; i < 12; ++i) {
    strangers.push_back(dialRaw());
    ASSERT_TRUE(strangers.back()->conn);
    for (const char* p : {"/req/1.0.0", "/req/2.0.0"})
      for (int k = 0; k < 6; ++k) strangers.back()->send(header + mss::encode(p) + "half a requ");
  }
  ASSERT_TRUE(lk::test::eventually([&] { return started.load() >= static_cast<int>(kHandlerLimits.strangersTotal); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(running.load(), static_cast<int>(kHandlerLimits.strangersTotal));

  auto a = newTestHost();
  ASSERT_TRUE(a);
  auto ctx = timeout();
  ASSERT_FALSE(a->Connect(ctx, infoOf(b)));
  auto s = a->NewStream(ctx, b->ID(), {"/req/2.0.0"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  (*s)->SetDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE((*s)->Write(reinterpret_cast<const std::uint8_t*>("hello\n"), 6));
  EXPECT_EQ(readAll(**s), "got hello\n");
  strangers.clear();
  a->Close();
  b->Close();
}

// One stranger opening more idle streams than its share of waiting streams
// keeps its share; the rest are reset at once, though the strangers' total
// still has room.
TEST(Host, AStrangersIdleStreamsBeyondItsShareAreReset) {
  auto b = newTestHost();
  ASSERT_TRUE(b);
  b->SetRequestHandler("/req/1.0.0", [](StreamPtr s) { s->Close(); }, 20s);
  auto r = testing::RawPeer::dial(b->ListenPort(), b->ID());
  ASSERT_TRUE(r->conn);
  const std::size_t share = kWaitingStreamLimits.strangerPerPeer, beyond = 8;
  for (std::size_t i = 0; i < share + beyond; ++i)
    ASSERT_TRUE(r->send(mss::encode(mss::kProtocolID) + mss::encode("/req/1.0.0")));
  // A kept stream hears the protocol confirmed and then waits for its request.
  std::size_t kept = 0, reset = 0;
  for (auto& s : r->streams) {
    s->SetReadDeadline(quic::Now() + 5s);
    std::uint8_t buf[256];
    quic::QuicError err;
    if (s->Read(buf, sizeof buf, &err) > 0)
      ++kept;
    else if (err.kind == quic::QuicError::Kind::StreamReset)
      ++reset;
  }
  EXPECT_EQ(kept, share);
  EXPECT_EQ(reset, beyond);
  r->close();
  b->Close();
}

// Strangers that finish the handshake and never answer identify each hold a
// chore thread of the host until the negotiation time-out. As many of them
// as the host has chore threads leave a paired peer's chores room: it is
// identified at once and hears our pushes, while the strangers hold no more
// than their share.
TEST(Host, StrangersThatNeverAnswerIdentifyLeaveAPairedPeerIdentified) {
  HostTuning t = testTuning();
  t.negotiationTimeout = 60s;  // identify's own 30 s bound the strangers' hold
  auto b = newTestHost(t);
  ASSERT_TRUE(b);
  testing::SilentStrangers strangers(kStrangerChores + kReservedChores, b->ListenPort(), b->ID());
  ASSERT_TRUE(lk::test::eventually([&] { return strangers.asked() >= kStrangerChores; }, 20000ms))
      << strangers.connected() << " strangers connected, " << strangers.asked() << " asked";

  auto a = newTestHost();
  ASSERT_TRUE(a);
  b->ConnMgr().Protect(a->ID(), "talvo-configured-neighbor");
  ASSERT_FALSE(a->Connect(timeout(), infoOf(b)));
  Error w = b->WaitIdentified(timeout(), a->ID());
  ASSERT_FALSE(w) << w.message();
  auto id = b->Identified(a->ID());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->agentVersion, "talvo-core");
  EXPECT_NE(std::find(id->protocols.begin(), id->protocols.end(), kPingProtocol), id->protocols.end());
  EXPECT_FALSE(b->Peerstore().Addrs(a->ID()).empty());
  // A protocol b adds later reaches a in a push.
  ASSERT_FALSE(a->WaitIdentified(timeout(), b->ID()));
  b->SetStreamHandler("/late/1.0.0", [](StreamPtr s) { s->Close(); });
  EXPECT_TRUE(lk::test::eventually([&] {
    auto cur = a->Identified(b->ID());
    return cur && std::find(cur->protocols.begin(), cur->protocols.end(), "/late/1.0.0") != cur->protocols.end();
  }));
  EXPECT_EQ(strangers.asked(), kStrangerChores);
  a->Close();
  b->Close();
}

// Throwaway identities, each announcing in identify all it may (64
// addresses, 200 protocols, where it sees us) and leaving: the host keeps
// nothing of them, and its heap in use stays flat from the second round (the
// first warms the allocator and the host's bounded caches) to the last.
TEST(Host, IdentitiesThatLeaveAreForgotten) {
  auto b = newTestHost();
  ASSERT_TRUE(b);
  IdentifyInfo big;
  big.agentVersion = "stranger";
  for (int i = 0; i < 64; ++i)
    big.listenAddrs.push_back(*Multiaddr::parse("/ip4/10.9." + std::to_string(i) + ".1/udp/4001/quic-v1"));
  for (int i = 0; i < 200; ++i) big.protocols.push_back("/stranger/a-rather-long-protocol-name/" + std::to_string(i));
  big.observedAddr = *Multiaddr::parse("/ip4/203.0.113.9/udp/4001/quic-v1");
  const Bytes push = mss::encode(mss::kProtocolID) + mss::encode(kIdentifyPushProtocol) +
                     delimited(encodeIdentify(big));
  auto* book = dynamic_cast<MemoryAddrBook*>(&b->Peerstore());
  ASSERT_TRUE(book);

  constexpr int kRounds = 4, kPerRound = 1000, kWorkers = 4;
  std::vector<std::size_t> heap;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<PeerID> ids(kPerRound);
    std::atomic<int> next{0}, kept{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&] {
        for (int i; (i = next++) < kPerRound;) {
          auto r = testing::RawPeer::dial(b->ListenPort(), b->ID());
          if (!r->conn) continue;
          ids[i] = r->id;
          r->send(push);
          // Held while it stays: the record and its addresses are there.
          if (lk::test::eventually([&] { return b->Identified(r->id).has_value(); }, 5000ms) &&
              !b->Peerstore().Addrs(r->id).empty())
            ++kept;
        }
      });
    for (auto& t : workers) t.join();
    EXPECT_EQ(kept.load(), kPerRound);
    EXPECT_TRUE(lk::test::eventually(
        [&] {
          return b->Net().Conns().empty() && book->PeerCount() == 0 &&
                 std::none_of(ids.begin(), ids.end(), [&](const PeerID& p) { return b->Identified(p).has_value(); });
        },
        20000ms))
        << "after round " << round + 1 << ": " << book->PeerCount() << " peers in the address book";
    const test::MemoryUse mem = test::memoryUse();
    heap.push_back(mem.heapInUse);
    std::cout << "after " << (round + 1) * kPerRound << " identities: heap in use " << (heap.back() >> 10)
              << " KiB, resident " << (mem.resident >> 10) << " KiB\n";
  }
  // Each identity kept would hold tens of KiB: after the second round the
  // heap may not grow by more than a little per identity.
  constexpr std::size_t kLater = (kRounds - 2) * kPerRound;
  EXPECT_LT(heap.back(), heap[1] + kLater * 4096)
      << "heap in use grew " << ((heap.back() - heap[1]) >> 10) << " KiB over the last " << kLater << " identities";
  b->Close();
}

// The addresses the upgrade draws its CONNECT from: the listen addresses,
// then where the peers the host protects (relay, paired peers) last said they
// see it, the latest report first, each address once, never more than
// kMaxPunchAddrs in all. Peers report in turn; after each report the list is
// as the row says (addresses by number, newest first); then new peers report
// one at a time until the bound has pushed the oldest out eight times.
TEST(Host, PunchAddressesOfferTheNewestObservationsFirstAndNoMoreThanTheBound) {
  auto h = newTestHost();
  ASSERT_TRUE(h);
  auto* punch = dynamic_cast<PunchHost*>(h.get());
  ASSERT_TRUE(punch);
  const std::vector<Multiaddr> listen = h->Addrs();
  ASSERT_LT(listen.size(), kMaxPunchAddrs);
  const std::size_t room = kMaxPunchAddrs - listen.size();
  auto addr = [](int n) { return *Multiaddr::parse("/ip4/198.51.100." + std::to_string(n) + "/udp/4001/quic-v1"); };

  std::vector<std::unique_ptr<testing::RawPeer>> peers;
  auto report = [&](std::size_t who, int n) {
    while (peers.size() <= who) {
      peers.push_back(testing::RawPeer::dial(h->ListenPort(), h->ID()));
      ASSERT_TRUE(peers.back()->conn);
      h->ConnMgr().Protect(peers.back()->id, "talvo-configured-neighbor");
    }
    IdentifyInfo seen;
    seen.observedAddr = addr(n);
    auto& r = *peers[who];
    ASSERT_TRUE(r.send(mss::encode(mss::kProtocolID) + mss::encode(kIdentifyPushProtocol) +
                       delimited(encodeIdentify(seen))));
    ASSERT_TRUE(lk::test::eventually([&] {
      auto id = h->Identified(r.id);
      return id && id->observedAddr == seen.observedAddr;
    }));
  };
  auto offered = [&](const std::vector<int>& want) {
    std::vector<std::string> expect, got;
    for (const auto& a : listen) expect.push_back(a.toString());
    for (int n : want) expect.push_back(addr(n).toString());
    for (const auto& a : punch->PunchAddrs()) got.push_back(a.toString());
    ASSERT_LE(got.size(), kMaxPunchAddrs);
    ASSERT_EQ(got, expect);
  };

  struct Row {
    std::size_t peer;
    int addr;
    std::vector<int> offered;
  } rows[] = {
      {0, 1, {1}},
      {1, 2, {2, 1}},
      {2, 3, {3, 2, 1}},
      {0, 4, {4, 3, 2}},  // a peer's new word replaces its last
      {1, 3, {3, 4}},     // two peers at one address: once, at its latest report
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("peer " + std::to_string(row.peer) + " reports " + std::to_string(row.addr));
    ASSERT_NO_FATAL_FAILURE(report(row.peer, row.addr));
    ASSERT_NO_FATAL_FAILURE(offered(row.offered));
  }
  std::vector<int> want = rows[std::size(rows) - 1].offered;
  for (int n = 10, beyond = 0; beyond < 8; ++n) {
    SCOPED_TRACE("a new peer reports " + std::to_string(n));
    ASSERT_NO_FATAL_FAILURE(report(peers.size(), n));
    want.insert(want.begin(), n);
    if (want.size() > room) {
      want.pop_back();
      ++beyond;
    }
    ASSERT_NO_FATAL_FAILURE(offered(want));
  }
  h->Close();
}

}  // namespace
}  // namespace lk::p2p
