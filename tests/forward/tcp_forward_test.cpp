#include <gtest/gtest.h>

#include "forward/fixture.h"
#include "talvocore/forward/control_frame.h"
#include "talvocore/forward/protocols.h"

namespace lk::forward::test {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Sends data, half-closes and reads everything back.
std::string roundTrip(std::uint16_t port, const std::string& data, Error* err = nullptr) {
  auto c = dialLocal(port);
  if (!c) return "";
  std::string got;
  ScopedThread reader([&] { got = readConn(*c, err); });
  auto w = c->write(data.data(), data.size());
  EXPECT_TRUE(w.ok() && *w == data.size());
  c->closeWrite();
  reader.join();
  return got;
}

TEST(TcpForward, CarriesBothWaysAndHalfCloses) {
  Net n;
  TcpEcho echo;
  n.b.writeRules({{"echo", "tcp", echo.addr(), {n.a.id()}}});
  n.a.start();
  n.b.start();
  std::uint16_t port = n.a.forward("fwd", "tcp", n.b, "echo");

  // 4 MiB through the echo: the request's end reaches the target as an end of
  // input and the answer still flows back until the target closes.
  std::string data = pattern(4 << 20);
  Error err;
  EXPECT_TRUE(roundTrip(port, data, &err) == data);
  EXPECT_FALSE(err) << "a clean end arrives as a clean end: " << err.message();

  // While a connection is up, both tables hold it with the right labels.
  auto c = dialLocal(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write("x", 1).ok());
  char ch;
  ASSERT_EQ(*c->read(&ch, 1), 1u);
  auto as = n.a.m->Sessions();
  auto bs = n.b.m->Sessions();
  ASSERT_EQ(as.size(), 1u);
  ASSERT_EQ(bs.size(), 1u);
  EXPECT_EQ(as[0].RuleID, "fwd");
  EXPECT_EQ(as[0].PeerID, n.b.id());
  EXPECT_EQ(as[0].Transport, "direct-stream");
  EXPECT_EQ(as[0].Protocol, "tcp");
  EXPECT_EQ(bs[0].RuleID, "");
  EXPECT_EQ(bs[0].ServiceID, "echo");
  EXPECT_EQ(bs[0].PeerID, n.a.id());
  EXPECT_GE(as[0].ID, 2u);  // IDs count up from 1
  c->closeWrite();
  EXPECT_EQ(readConn(*c), "");
  EXPECT_TRUE(eventually([&] { return n.a.m->SessionCount() == 0 && n.b.m->SessionCount() == 0; }));
}

TEST(TcpForward, RelayedConnectionIsLabelled) {
  Net n;
  n.net.setKind(ConnKind::Relayed);
  TcpEcho echo;
  n.b.writeRules({{"echo", "tcp", echo.addr(), {n.a.id()}}});
  n.a.start();
  n.b.start();
  std::uint16_t port = n.a.forward("fwd", "tcp", n.b, "echo");
  auto c = dialLocal(port);
  ASSERT_TRUE(c->write("x", 1).ok());
  char ch;
  ASSERT_EQ(*c->read(&ch, 1), 1u);
  EXPECT_EQ(n.a.m->Sessions().at(0).Transport, "relay-stream");
  EXPECT_EQ(n.b.m->Sessions().at(0).Transport, "relay-stream");
}

// What the service side answers to the first frame of a stream.
TEST(TcpForward, ServiceAnswers) {
  Net n;
  TcpEcho echo;
  std::uint16_t dead = freeTcpPort();
  n.b.writeRules({{"echo", "tcp", echo.addr(), {n.a.id()}},
                  {"other", "tcp", echo.addr(), {n.c.id()}},
                  {"dns", "udp", "127.0.0.1:53", {n.a.id()}},
                  {"dead", "tcp", "127.0.0.1:" + std::to_string(dead), {n.a.id()}}});
  n.b.start();
  struct Case {
    std::string name;
    std::string raw;  // bytes written as they are, when set
    controlFrame frame;
    std::string type, error;
    bool unpairFirst = false;  // b forgets a before this case
  } cases[] = {
      {"garbage", std::string("\0\0\0\5hello", 9), {0, "", "", "", "", 0}, "error", "invalid request"},
      {"oversized", std::string("\0\0\x10\1", 4), {0, "", "", "", "", 0}, "error", "invalid request"},
      {"not open", "", {0, "ok", "echo", "", "", 0}, "error", "invalid request"},
      {"unknown service", "", {0, "open", "nope", "", "", 0}, "error", "service not authorized"},
      {"peer not allowed", "", {0, "open", "other", "", "", 0}, "error", "service not authorized"},
      {"other protocol", "", {0, "open", "dns", "", "", 0}, "error", "service not authorized"},
      {"nothing listening", "", {0, "open", "dead", "", "", 0}, "error", "service unavailable"},
      {"accepted", "", {0, "open", "echo", "", "", 0}, "ok", ""},
      {"no longer paired", "", {0, "open", "echo", "", "", 0}, "error", "service not authorized", true},
  };
  for (const Case& c : cases) {
    if (c.unpairFirst) n.b.node->unpair(n.a.id());
    auto st = n.a.node->OpenPeerStream(Context::background(), n.b.id(), std::string(kProtocolTCP));
    ASSERT_TRUE(st.ok());
    p2p::Stream& s = **st;
    WriteFn w = [&s](const char* b, std::size_t len) -> Result<std::size_t> {
      if (Error e = s.Write(reinterpret_cast<const std::uint8_t*>(b), len)) return e;
      return len;
    };
    if (!c.raw.empty()) {
      ASSERT_FALSE(writeFull(w, {c.raw}));
    } else {
      ASSERT_FALSE(writeControl(w, c.frame));
    }
    auto reply = readControl([&s](char* b, std::size_t len) { return s.Read(reinterpret_cast<std::uint8_t*>(b), len); });
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().message();
    EXPECT_EQ(reply->Type, c.type) << c.name;
    EXPECT_EQ(reply->Error, c.error) << c.name;
    EXPECT_EQ(reply->Mode, "") << c.name;
    s.Close();
  }
}

// A forward kept for this process's own clients serves them as any forward
// does; a connection from another program is cut before a stream is opened,
// so nothing reaches the service. Other forwards serve everyone.
TEST(TcpForward, OwnClientsOnlyForwardRefusesOtherPrograms) {
  Net n;
  TcpEcho echo;
  n.b.writeRules({{"echo", "tcp", echo.addr(), {n.a.id()}}});
  ManagerOptions opt = fastOptions();
  opt.ownClientsOnly = [](const Forward& f) { return f.ID == "own"; };
  n.a.start(opt);
  n.b.start();
  const std::uint16_t own = n.a.forward("own", "tcp", n.b, "echo");
  const std::uint16_t open = n.a.forward("open", "tcp", n.b, "echo");

  EXPECT_EQ(roundTrip(own, "ping"), "ping");
  EXPECT_EQ(echo.accepted.load(), 1);

  const std::string request = "GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(own) + "\r\n\r\n";
  EXPECT_EQ(lk::test::tcpExchangeFromAnotherProgram(own, request), "");
  EXPECT_EQ(echo.accepted.load(), 1) << "the refused connection reached the service";
  EXPECT_EQ(n.b.m->SessionCount(), 0u);

  // The echo keeps the connection open, so the other program reads for a while.
  EXPECT_EQ(lk::test::tcpExchangeFromAnotherProgram(open, "ping", 2s), "ping");
  EXPECT_EQ(echo.accepted.load(), 2);

  // The refusal did not stop the forward.
  EXPECT_EQ(roundTrip(own, "again"), "again");
}

TEST(TcpForward, RefusedServiceClosesTheLocalConnectionWithoutData) {
  Net n;
  TcpEcho echo;
  n.b.writeRules({{"echo", "tcp", echo.addr(), {n.c.id()}}});  // a is not allowed
  n.a.start();
  n.b.start();
  std::uint16_t port = n.a.forward("fwd", "tcp", n.b, "echo");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(roundTrip(port, "hello"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(echo.accepted, 0);
}

TEST(TcpForward, OfflinePeerClosesTheConnectionAfterTheOpenLimit) {
  Net n;
  n.a.start();
  std::uint16_t port = n.a.forward("fwd", "tcp", n.b, "echo");
  n.net.setOffline(n.b.id(), true);
  auto start = std::chrono::steady_clock::now();
  auto c = dialLocal(port);
  EXPECT_EQ(readConn(*c), "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 6s);
}

TEST(TcpForward, FailureOnOneSideResetsTheOther) {
  Net n;
  // A target that sends a little and then resets its connection.
  auto target = *TcpListener::listen("127.0.0.1:0");
  ScopedThread serve([&] {
    auto c = target->accept();
    if (!c.ok()) return;
    std::string hello(1000, 'h');
    (void)(*c)->write(hello.data(), hello.size());
    std::this_thread::sleep_for(100ms);
    (*c)->abort();
  });
  n.b.writeRules({{"rst", "tcp", "127.0.0.1:" + std::to_string(target->port()), {n.a.id()}}});
  n.a.start();
  n.b.start();
  std::uint16_t port = n.a.forward("fwd", "tcp", n.b, "rst");
  auto c = dialLocal(port);
  Error err;
  std::string got = readConn(*c, &err);
  EXPECT_EQ(got, std::string(1000, 'h'));
  ASSERT_TRUE(err) << "a cut transfer must not end cleanly";
  EXPECT_EQ(err.errnoCode(), ECONNRESET) << err.message();
  serve.join();
}

TEST(TcpForward, RemoveForwardEndsItsConnectionsButNotServiceSessions) {
  Net n;
  TcpEcho echoA, echoB;
  n.a.writeRules({{"echo", "tcp", echoA.addr(), {n.b.id()}}});
  n.b.writeRules({{"echo", "tcp", echoB.addr(), {n.a.id(), n.c.id()}}});
  n.a.start();
  n.b.start();
  n.c.start();
  std::uint16_t fromA = n.a.forward("to-b", "tcp", n.b, "echo");
  std::uint16_t fromC = n.c.forward("to-b", "tcp", n.b, "echo");
  std::uint16_t fromB = n.b.forward("to-a", "tcp", n.a, "echo");
  std::vector<std::shared_ptr<TcpConn>> conns;
  for (std::uint16_t p : {fromA, fromC, fromB}) {
    auto c = dialLocal(p);
    ASSERT_TRUE(c->write("x", 1).ok());
    char ch;
    ASSERT_EQ(*c->read(&ch, 1), 1u);
    conns.push_back(c);
  }
  ASSERT_EQ(n.b.m->SessionCount(), 3u);  // two service-side, one client-side
  ASSERT_FALSE(n.b.m->RemoveForward("to-a"));
  EXPECT_EQ(readConn(*conns[2]), "");  // ended at once
  EXPECT_TRUE(eventually([&] { return n.b.m->SessionCount() == 2; }));
  for (int i : {0, 1}) {  // the other peers' connections still work
    ASSERT_TRUE(conns[i]->write("y", 1).ok());
    char ch;
    ASSERT_EQ(*conns[i]->read(&ch, 1), 1u);
    EXPECT_EQ(ch, 'y');
  }
  EXPECT_EQ(n.b.m->SessionCount(), 2u);
}

// A connection still opening when its forward goes gets no session and
// carries nothing once its stream opens.
TEST(TcpForward, ConnectionOpeningWhenTheForwardGoesCarriesNothing) {
  OpenGate gate;
  Net n;
  TcpEcho echo;
  n.b.writeRules({{"echo", "tcp", echo.addr(), {n.a.id()}}});
  gate.install(*n.a.node);
  n.a.start();
  n.b.start();
  std::uint16_t port = n.a.forward("fwd", "tcp", n.b, "echo");
  auto c = dialLocal(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write("x", 1).ok());
  c->closeWrite();
  ASSERT_TRUE(gate.waitHeld());
  ASSERT_FALSE(n.a.m->RemoveForward("fwd"));
  gate.release();
  EXPECT_EQ(readConn(*c), "") << "relayed through a removed forward";
  EXPECT_EQ(n.a.m->SessionCount(), 0u);
}

// Keeps a connection through a forward open and proves it is bridged.
std::shared_ptr<TcpConn> openBridged(std::uint16_t port) {
  auto c = dialLocal(port);
  if (!c || !c->write("x", 1).ok()) return nullptr;
  char ch;
  auto r = c->read(&ch, 1);
  return r.ok() && *r == 1 ? c : nullptr;
}

TEST(TcpForward, SessionLimitOnBothSides) {
  Net n;
  TcpEcho echoA, echoB;
  n.a.writeRules({{"echo", "tcp", echoA.addr(), {n.c.id()}}});
  n.b.writeRules({{"echo", "tcp", echoB.addr(), {n.a.id(), n.c.id()}}});
  n.a.start();
  n.b.start();
  n.c.start();
  std::uint16_t aToB = n.a.forward("to-b", "tcp", n.b, "echo");
  std::uint16_t cToB = n.c.forward("to-b", "tcp", n.b, "echo");
  std::uint16_t cToA = n.c.forward("to-a", "tcp", n.a, "echo");

  // Service side: b holds 64 sessions of a and 64 of c; a's next one is
  // refused by b with "session limit reached".
  std::vector<std::shared_ptr<TcpConn>> viaA, viaC;
  for (int i = 0; i < 64; i++) {
    viaA.push_back(openBridged(aToB));
    viaC.push_back(openBridged(cToB));
    ASSERT_TRUE(viaA.back() && viaC.back()) << i;
  }
  ASSERT_EQ(n.b.m->SessionCount(), 128u);
  EXPECT_EQ(roundTrip(aToB, "refused"), "");
  EXPECT_EQ(n.a.m->SessionCount(), 64u);
  EXPECT_EQ(n.b.m->SessionCount(), 128u);

  // Client side: with b down to 64, a fills up with 64 sessions that c opens
  // to it; a's next connection passes b's exchange and is closed by a.
  for (auto& c : viaC) c->stop();
  viaC.clear();
  ASSERT_TRUE(eventually([&] { return n.b.m->SessionCount() == 64; }));
  std::vector<std::shared_ptr<TcpConn>> intoA;
  for (int i = 0; i < 64; i++) {
    intoA.push_back(openBridged(cToA));
    ASSERT_TRUE(intoA.back()) << i;
  }
  ASSERT_EQ(n.a.m->SessionCount(), 128u);
  int before = echoB.accepted;
  EXPECT_EQ(roundTrip(aToB, "refused"), "");
  EXPECT_TRUE(eventually([&] { return echoB.accepted == before + 1; }));  // b did dial its target
  EXPECT_TRUE(eventually([&] { return n.b.m->SessionCount() == 64; }));

  // After one session ends, a new one is accepted.
  intoA.back()->stop();
  intoA.pop_back();
  ASSERT_TRUE(eventually([&] { return n.a.m->SessionCount() == 127; }));
  EXPECT_EQ(roundTrip(aToB, "again"), "again");
}

// Connections still opening are bounded; beyond the bound new ones are closed
// at once, on the client and on the service side.
TEST(TcpForward, OpeningPhaseIsBounded) {
  Net n;
  n.a.node->beforeOpen = [] {};
  ManagerOptions opt = fastOptions();
  opt.maxOpening = 4;
  n.a.start(opt);
  n.b.start(opt);
  std::uint16_t port = n.a.forward("fwd", "tcp", n.b, "echo");
  n.net.setOffline(n.b.id(), true);
  std::vector<std::shared_ptr<TcpConn>> pending;
  for (int i = 0; i < 4; i++) pending.push_back(dialLocal(port));
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  auto extra = dialLocal(port);
  EXPECT_EQ(readConn(*extra), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  n.net.setOffline(n.b.id(), false);

  // Service side: streams that never send their frame hold the slots.
  std::vector<p2p::StreamPtr> silent;
  for (int i = 0; i < 4; i++) {
    silent.push_back(*n.c.node->OpenPeerStream(Context::background(), n.b.id(), std::string(kProtocolTCP)));
  }
  std::this_thread::sleep_for(200ms);
  auto s = *n.c.node->OpenPeerStream(Context::background(), n.b.id(), std::string(kProtocolTCP));
  std::uint8_t b;
  auto r = s->Read(&b, 1);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(std::static_pointer_cast<MemStream>(s)->wasReset());
  // The silent ones get "invalid request" when their exchange time runs out.
  auto reply = readControl([&](char* buf, std::size_t len) {
    return silent[0]->Read(reinterpret_cast<std::uint8_t*>(buf), len);
  });
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Error, "invalid request");
}

}  // namespace
}  // namespace lk::forward::test
