#include <gtest/gtest.h>

#include "forward/fixture.h"
#include "talvocore/forward/control_frame.h"
#include "talvocore/forward/native_datagram.h"
#include "talvocore/forward/protocols.h"

namespace lk::forward::test {
namespace {

using namespace std::chrono_literals;

// A local UDP client of a forward.
struct Client {
  std::shared_ptr<UdpSocket> s;
  explicit Client(std::uint16_t port) : s(*UdpSocket::dial("127.0.0.1:" + std::to_string(port))) {}
  void send(const std::string& p) { ASSERT_TRUE(s->send(p.data(), p.size()).ok()); }
  // The next datagram, or "" after the limit.
  std::string recv(Duration limit = 3s) {
    std::string buf(70000, '\0');
    auto r = s->recv(buf.data(), buf.size(), limit);
    return r.ok() ? buf.substr(0, *r) : "";
  }
  std::string ask(const std::string& p) {
    send(p);
    return recv();
  }
};

struct UdpNet : Net {
  UdpEcho echo;
  std::uint16_t port = 0;
  void start(ManagerOptions opt = fastOptions()) {
    b.writeRules({{"echo", "udp", echo.addr(), {a.id()}}});
    a.start(opt);
    b.start(opt);
    port = a.forward("fwd", "udp", b, "echo");
  }
};

std::string transport(const Manager& m) {
  auto s = m.Sessions();
  return s.size() == 1 ? s[0].Transport : "sessions: " + std::to_string(s.size());
}

TEST(UdpForward, ModeFollowsTheConnection) {
  struct Case {
    std::string name;
    ConnKind kind;
    bool serviceSideQualifies;
    std::string label;
    std::size_t receivers;
  } cases[] = {
      {"direct with datagrams", ConnKind::DirectDatagrams, true, "direct-quic (udp-datagram)", 1},
      {"relayed", ConnKind::Relayed, true, "relay-stream (udp-framed)", 0},
      {"no datagrams", ConnKind::DirectNoDatagrams, true, "direct-stream (udp-framed)", 0},
      {"service side without datagrams", ConnKind::DirectDatagrams, false, "direct-stream (udp-framed)", 0},
  };
  for (const Case& c : cases) {
    UdpNet n;
    n.net.setKind(c.kind);
    if (!c.serviceSideQualifies) {
      n.net.conn(*n.a.node, *n.b.node);
      n.net.conn(*n.b.node, *n.a.node)->setMaxDatagram(0);
    }
    n.start();
    Client cl(n.port);
    EXPECT_EQ(cl.ask("ping"), "ping") << c.name;
    EXPECT_EQ(cl.ask(std::string(1200, 'x')), std::string(1200, 'x')) << c.name;
    EXPECT_EQ(transport(*n.a.m), c.label) << c.name;
    EXPECT_EQ(transport(*n.b.m), c.label) << c.name;
    EXPECT_EQ(n.a.m->ReceiverCount(), c.receivers) << c.name;
    EXPECT_EQ(n.b.m->ReceiverCount(), c.receivers) << c.name;
    EXPECT_EQ(n.a.m->Sessions().at(0).RuleID, "fwd");
    EXPECT_EQ(n.b.m->Sessions().at(0).PeerID, n.a.id());
  }
}

// A connection keeps datagrams only while a reader is attached. Each side
// attaches before the other may send on a new flow (the service before it
// answers "ok", the client before it sends), so a flow's first datagram that
// arrives before the receiver's read loop has started waits for that loop.
TEST(UdpForward, FirstDatagramOfAFlowWaitsForTheReadLoopToStart) {
  OpenGate readA, readB;  // each side's receiver, held before it reads
  UdpNet n;
  ManagerOptions optA = fastOptions(), optB = fastOptions();
  optA.beforeDatagramRead = readA.hook();
  optB.beforeDatagramRead = readB.hook();
  n.b.writeRules({{"echo", "udp", n.echo.addr(), {n.a.id()}}});
  n.a.start(optA);
  n.b.start(optB);
  n.port = n.a.forward("fwd", "udp", n.b, "echo");
  Client cl(n.port);
  cl.send("first");  // once: nothing makes up for a drop
  EXPECT_TRUE(readB.waitHeld(10s));
  auto atB = n.net.conn(*n.b.node, *n.a.node);
  EXPECT_TRUE(eventually([&] { return atB->datagramsArrived >= 1; })) << "the query never reached B";
  readB.release();
  EXPECT_TRUE(readA.waitHeld(10s));
  auto atA = n.net.conn(*n.a.node, *n.b.node);
  EXPECT_TRUE(eventually([&] { return atA->datagramsArrived >= 1; })) << "the answer never reached A";
  readA.release();
  EXPECT_EQ(cl.recv(10s), "first");
  EXPECT_EQ(transport(*n.a.m), "direct-quic (udp-datagram)");
}

TEST(UdpForward, DatagramFlowDropsWhatDoesNotFitAndIgnoresForeignDatagrams) {
  UdpNet n;
  n.start();
  Client cl(n.port);
  ASSERT_EQ(cl.ask("hello"), "hello");
  cl.send(std::string(1300, 'L'));  // above the 1280-byte datagram limit
  EXPECT_EQ(cl.recv(300ms), "");
  EXPECT_TRUE(eventually([&] { return n.a.m->Sessions().at(0).Dropped == 1; }));

  // Datagrams for nobody: header only, unknown flow, other magic.
  auto conn = n.net.conn(*n.a.node, *n.b.node);
  auto toB = n.net.conn(*n.b.node, *n.a.node);
  for (auto* c : {conn.get(), toB.get()}) {
    c->inject(std::string("TCU\x01\0\0\0\0\0\0\0\x07", 12));
    c->inject(*buildNativeDatagram(1280, 0x1234567, "stray"));
    c->inject(std::string("XYZ\x01\0\0\0\0\0\0\0\x07payload", 19));
  }
  EXPECT_EQ(cl.recv(200ms), "");
  EXPECT_EQ(cl.ask(std::string(1200, 'y')), std::string(1200, 'y'));
  EXPECT_EQ(n.echo.received, 2);  // "hello" and the 1200 bytes, nothing else
}

TEST(UdpForward, EachSourceIsItsOwnFlow) {
  UdpNet n;
  n.start();
  Client one(n.port), two(n.port);
  one.send("from one");
  two.send("from two");
  EXPECT_EQ(one.recv(), "from one");
  EXPECT_EQ(two.recv(), "from two");
  EXPECT_EQ(one.recv(200ms), "");
  EXPECT_EQ(n.a.node->streamsOpened, 2);
  EXPECT_EQ(n.a.m->SessionCount(), 2u);
  EXPECT_EQ(n.b.m->SessionCount(), 2u);
  EXPECT_EQ(n.a.m->ReceiverCount(), 1u);  // one receiver serves both flows
  EXPECT_EQ(n.b.m->ReceiverCount(), 1u);
}

TEST(UdpForward, BurstBeforeTheStreamOpensKeeps128) {
  for (ConnKind kind : {ConnKind::DirectDatagrams, ConnKind::Relayed}) {
    OpenGate gate;
    UdpNet n;
    n.net.setKind(kind);
    gate.install(*n.a.node);
    n.start();
    n.echo.echo = false;
    Client cl(n.port);
    for (int i = 0; i < 200; i++) cl.send("p" + std::to_string(i));
    std::this_thread::sleep_for(300ms);  // all read by the forward's task
    gate.release();
    EXPECT_TRUE(eventually([&] { return n.echo.received == 128; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(n.echo.received, 128);
    EXPECT_EQ(n.a.m->UdpQueueDrops().flowQueue, 72u) << "counted where they were dropped";
    EXPECT_EQ(n.b.m->UdpQueueDrops().flowQueue + n.b.m->UdpQueueDrops().datagramQueue, 0u);
  }
}

TEST(UdpForward, IdleFlowEndsAfterSixtySecondsOfVirtualTime) {
  for (ConnKind kind : {ConnKind::DirectDatagrams, ConnKind::Relayed}) {
    FakeClock clock;  // outlives the managers that sleep on it
    UdpNet n;
    n.net.setKind(kind);
    ManagerOptions opt = fastOptions();
    opt.clock = &clock;
    n.start(opt);
    Client cl(n.port);
    ASSERT_EQ(cl.ask("a"), "a");
    ASSERT_EQ(n.a.m->SessionCount(), 1u);
    ASSERT_TRUE(clock.waitForSleepers(2));  // both sides' idle tickers
    // Virtual time moves a second at a time, with a pause for the tickers.
    int seconds = 0;
    auto ended = [&] { return n.a.m->SessionCount() == 0 && n.b.m->SessionCount() == 0; };
    while (seconds < 59) {
      clock.advance(1s);
      seconds++;
      std::this_thread::sleep_for(3ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(n.a.m->SessionCount(), 1u);
    EXPECT_EQ(n.b.m->SessionCount(), 1u);
    while (!ended() && seconds < 90) {
      clock.advance(1s);
      seconds++;
      eventually(ended, 20ms);
    }
    EXPECT_TRUE(ended());
    EXPECT_GE(seconds, 61);
    EXPECT_LE(seconds, 61 + 5 + 2);  // the next tick after 60 idle seconds, with slack for a late ticker
    EXPECT_EQ(cl.ask("b"), "b");  // a new stream for the same source
    EXPECT_EQ(n.a.node->streamsOpened, 2);
  }
}

TEST(UdpForward, ClosingTheConnectionEndsEveryDatagramFlow) {
  UdpNet n;
  n.start();
  Client one(n.port), two(n.port);
  ASSERT_EQ(one.ask("1"), "1");
  ASSERT_EQ(two.ask("2"), "2");
  ASSERT_EQ(n.a.m->SessionCount(), 2u);
  n.net.closeConn(*n.a.node, *n.b.node);
  EXPECT_TRUE(eventually([&] { return n.a.m->SessionCount() == 0 && n.b.m->SessionCount() == 0; }, 1s));
  EXPECT_TRUE(eventually([&] { return n.a.m->ReceiverCount() == 0 && n.b.m->ReceiverCount() == 0; }, 1s));
}

TEST(UdpForward, RemovingTheForwardEndsTheFlowOnBothSides) {
  for (ConnKind kind : {ConnKind::DirectDatagrams, ConnKind::Relayed}) {
    UdpNet n;
    n.net.setKind(kind);
    n.start();
    Client cl(n.port);
    ASSERT_EQ(cl.ask("x"), "x");
    ASSERT_FALSE(n.a.m->RemoveForward("fwd"));
    // The service side sees the flow's stream end and stops at once.
    EXPECT_TRUE(eventually([&] { return n.a.m->SessionCount() == 0 && n.b.m->SessionCount() == 0; }, 1s));
  }
}

// A flow still opening when its forward goes must neither keep the port nor
// relay through it afterwards.
TEST(UdpForward, RemovedWhileAFlowOpensFreesThePortAndRelaysNothing) {
  for (ConnKind kind : {ConnKind::DirectDatagrams, ConnKind::Relayed}) {
    SCOPED_TRACE(kind == ConnKind::Relayed ? "relayed" : "direct");
    OpenGate gate;
    UdpNet n;
    n.net.setKind(kind);
    gate.install(*n.a.node);
    n.start();
    Client cl(n.port);
    cl.send("early");
    ASSERT_TRUE(gate.waitHeld());
    ASSERT_FALSE(n.a.m->RemoveForward("fwd"));
    const std::string listen = "127.0.0.1:" + std::to_string(n.port);
    Error again;
    EXPECT_TRUE(eventually(
        [&] {
          again = n.a.m->AddForward("again", "udp", listen, n.b.id(), "echo");
          return !again;
        },
        1s))
        << again.message();
    gate.release();
    // The held flow finishes opening and gives up: nothing reaches the
    // service's target, nothing comes back, no session stays.
    EXPECT_EQ(cl.recv(500ms), "");
    EXPECT_EQ(n.echo.received, 0);
    EXPECT_TRUE(eventually([&] { return n.a.m->SessionCount() == 0 && n.b.m->SessionCount() == 0; }, 3s));
    if (!again) {
      EXPECT_EQ(cl.ask("late"), "late") << "the new forward on the port works";
    }
  }
}

// The service side's choice of mode for raw open frames.
TEST(UdpForward, ServiceFallsBackToFramed) {
  UdpNet n;
  n.start();
  auto open = [&](controlFrame f) -> std::pair<p2p::StreamPtr, controlFrame> {
    auto st = *n.a.node->OpenPeerStream(Context::background(), n.b.id(), std::string(kProtocolUDP));
    p2p::Stream& s = *st;
    EXPECT_FALSE(writeControl(
        [&s](const char* b, std::size_t len) -> Result<std::size_t> {
          if (Error e = s.Write(reinterpret_cast<const std::uint8_t*>(b), len)) return e;
          return len;
        },
        f));
    auto r = readControl([&s](char* b, std::size_t len) { return s.Read(reinterpret_cast<std::uint8_t*>(b), len); });
    EXPECT_TRUE(r.ok());
    return {st, r.ok() ? *r : controlFrame{}};
  };
  auto first = open({0, "open", "echo", "", "datagram", 77});
  EXPECT_EQ(first.second.Mode, "datagram");
  auto dup = open({0, "open", "echo", "", "datagram", 77});  // flow ID in use on this connection
  EXPECT_EQ(dup.second.Type, "ok");
  EXPECT_EQ(dup.second.Mode, "framed");
  auto zero = open({0, "open", "echo", "", "datagram", 0});
  EXPECT_EQ(zero.second.Mode, "framed");
  auto framed = open({0, "open", "echo", "", "", 0});
  EXPECT_EQ(framed.second.Mode, "framed");
  auto tcp = open({0, "open", "nope", "", "framed", 0});
  EXPECT_EQ(tcp.second.Error, "service not authorized");
  EXPECT_EQ(n.b.m->SessionCount(), 4u);
}

}  // namespace
}  // namespace lk::forward::test
