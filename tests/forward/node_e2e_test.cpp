// Forwarding between two real nodes on 127.0.0.1: QUIC connections of the
// peer host, real streams and QUIC datagrams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <latch>

#include "base/text.h"
#include "core/fake_relay.h"
#include "forward/fixture.h"
#include "forward/impaired_link.h"
#include "p2p/quic_transport.h"
#include "quic/connection.h"
#include "support/memory.h"
#include "talvocore/core/peer_record.h"
#include "talvocore/core/host_factory.h"
#include "talvocore/forward/control_frame.h"
#include "talvocore/forward/node_access.h"
#include "talvocore/forward/protocols.h"

namespace lk::forward::test {
namespace {

using namespace std::chrono_literals;

struct RealPeer {
  TempDir dir;
  ContextPtr ctx = Context::withCancel(Context::background());
  core::NodePtr node;
  std::shared_ptr<Manager> m;

  void startNode() {
    p2p::HostTuning tuning = core::peerHostTuning();
    tuning.portMapping = false;
    auto n = core::NewNode(ctx, dir.path(), {}, p2p::HostOptions{"127.0.0.1", 0, nullptr, true}, core::NodeOptions{},
                           tuning);
    ASSERT_TRUE(n.ok()) << n.error().message();
    node = *n;
  }
  void startManager(ManagerOptions opt = fastOptions()) {
    auto r = NewManager(ctx, node, dir.path(), opt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    m = *r;
  }
  std::string id() const { return node->selfID().toString(); }
  ~RealPeer() {
    if (m) m->Close();
    m.reset();
    ctx->cancel();
    if (node) (void)node->Close();
    node.reset();
  }
};

// Two nodes on 127.0.0.1 that have paired with each other both ways.
void startPaired(RealPeer& a, RealPeer& b) {
  a.startNode();
  b.startNode();
  ASSERT_TRUE(a.node && b.node);
  ContextPtr pairCtx = Context::withTimeout(Context::background(), 10s);
  ASSERT_TRUE(a.node->Pair(pairCtx, *b.node->Code()).ok());
  ASSERT_TRUE(b.node->Pair(pairCtx, *a.node->Code()).ok());
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string echoThrough(std::uint16_t port, const std::string& data) {
  auto c = dialLocal(port);
  if (!c) return "";
  std::string got;
  ScopedThread reader([&] { got = readConn(*c); });
  auto w = c->write(data.data(), data.size());
  EXPECT_TRUE(w.ok() && *w == data.size());
  c->closeWrite();
  reader.join();
  return got;
}

// As echoThrough, for a connection that may be refused: a failed write is not
// a test failure, and whatever came back is returned.
std::string tryEcho(std::uint16_t port, const std::string& data) {
  auto c = dialLocal(port);
  if (!c) return "";
  std::string got;
  ScopedThread reader([&] { got = readConn(*c); });
  (void)c->write(data.data(), data.size());
  c->closeWrite();
  reader.join();
  return got;
}

TEST(NodeForwarding, TcpAndUdpBetweenTwoNodes) {
  TcpEcho tcpEcho;
  UdpEcho udpEcho;
  RealPeer a, b;
  ASSERT_NO_FATAL_FAILURE(startPaired(a, b));
  writeAll(b.dir.file("application.json"),
           encodeDiskConfig({{"web", "tcp", tcpEcho.addr(), {a.id()}}, {"dns", "udp", udpEcho.addr(), {a.id()}}}, {}));
  // Openings of 200 connections at once take long on a busy machine; one cut
  // short by its time limit would count as refused below.
  ManagerOptions roomy = fastOptions();
  roomy.timings.open = 60s;
  roomy.timings.dial = 30s;
  b.startManager(roomy);
  a.startManager(roomy);
  ASSERT_TRUE(a.m && b.m);

  std::uint16_t tcpPort = freeTcpPort();
  ASSERT_FALSE(a.m->AddForward("web", "tcp", "127.0.0.1:" + std::to_string(tcpPort), b.id(), "web"));

  // Byte-exact both ways at once through the echo.
  std::string big = pattern(16 << 20, 1);
  EXPECT_TRUE(echoThrough(tcpPort, big) == big);

  // 200 connections held open at once. The table holds 128 sessions: past it
  // a connection is closed before any byte. None is cut short or mixed with
  // another, and each refused one goes through once the others have ended.
  constexpr std::size_t kConns = 200, kEach = 64 << 10;
  std::vector<std::string> got(kConns);
  {
    std::latch allAnswered(kConns);
    std::vector<std::unique_ptr<ScopedThread>> ts;
    for (std::size_t i = 0; i < kConns; i++) {
      ts.push_back(std::make_unique<ScopedThread>([&, i] {
        auto c = dialLocal(tcpPort);
        std::string want = pattern(kEach, 10 + i), buf(kEach, '\0');
        std::size_t n = 0;
        if (c && c->write(want.data(), want.size()).ok()) {
          while (n < kEach) {
            auto r = c->read(buf.data() + n, kEach - n);
            if (!r.ok() || *r == 0) break;
            n += *r;
          }
        }
        got[i] = buf.substr(0, n);
        allAnswered.arrive_and_wait();  // every connection is open or refused now
        if (c) c->closeWrite();
        if (c) got[i] += readConn(*c);
      }));
    }
  }
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kConns; i++) {
    if (got[i].empty()) {
      refused++;
      got[i] = tryEcho(tcpPort, pattern(kEach, 10 + i));
    }
    EXPECT_TRUE(got[i] == pattern(kEach, 10 + i)) << i << ": " << got[i].size() << " bytes";
  }
  std::printf("%zu of %zu connections held open at once, %zu refused at first\n", kConns - refused, kConns, refused);
  EXPECT_GE(refused, kConns - 128);
  EXPECT_LE(refused, kConns - 100);

  // Requests and answers over one connection: 16 KiB many times back to
  // back, then small and 16 KiB ones each after a pause longer than the
  // nodes poll for answers, when the forward's reader threads must see the
  // requests and answers again.
  {
    auto c = dialLocal(tcpPort);
    ASSERT_TRUE(c);
    std::atomic<bool> finished{false};
    ScopedThread watchdog([&] {
      for (int i = 0; i < 600 && !finished; i++) std::this_thread::sleep_for(50ms);
      if (!finished) c->stop();  // a request stuck in a socket fails the read below
    });
    struct Finish {
      std::atomic<bool>& f;
      ~Finish() { f = true; }
    } finish{finished};
    struct Round {
      std::size_t size;
      int times;
      std::chrono::milliseconds pause;
    };
    for (const Round& round : {Round{16 << 10, 2000, 0ms}, Round{100, 5, 5ms}, Round{16 << 10, 5, 5ms}}) {
      std::string msg = pattern(round.size, 99), buf(round.size, '\0');
      for (int i = 0; i < round.times; i++) {
        std::this_thread::sleep_for(round.pause);
        ASSERT_TRUE(c->write(msg.data(), msg.size()).ok()) << i;
        std::size_t got = 0;
        while (got < buf.size()) {
          auto r = c->read(buf.data() + got, buf.size() - got);
          ASSERT_TRUE(r.ok() && *r > 0) << round.size << " B round " << i << ": "
                                        << (r.ok() ? "end" : r.error().message());
          got += *r;
        }
        ASSERT_TRUE(buf == msg) << round.size << " B round " << i;
      }
    }
  }

  // That connection's session ends once its close has gone through both
  // nodes and the echo; the UDP flow's is then the only session.
  ASSERT_TRUE(eventually([&] { return a.m->SessionCount() == 0; }, 30s)) << a.m->SessionCount() << " sessions";

  // UDP travels as QUIC datagrams on the direct connection.
  std::uint16_t udpPort = freeUdpPort();
  ASSERT_FALSE(a.m->AddForward("dns", "udp", "127.0.0.1:" + std::to_string(udpPort), b.id(), "dns"));
  auto cl = *UdpSocket::dial("127.0.0.1:" + std::to_string(udpPort));
  std::string answer;
  for (int i = 0; i < 5 && answer.empty(); i++) {  // datagrams may be lost; ask again
    ASSERT_TRUE(cl->send("query", 5).ok());
    std::string buf(2048, '\0');
    auto r = cl->recv(buf.data(), buf.size(), 2s);
    if (r.ok()) answer = buf.substr(0, *r);
  }
  EXPECT_EQ(answer, "query");
  auto sessions = a.m->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Transport, "direct-quic (udp-datagram)");

  // A service this peer may not use is refused.
  auto st = a.node->OpenPeerStream(Context::withTimeout(Context::background(), 5s), b.id(), std::string(kProtocolTCP));
  ASSERT_TRUE(st.ok()) << st.error().message();
  p2p::Stream& s = **st;
  (void)s.SetDeadline(std::chrono::steady_clock::now() + 5s);
  controlFrame open;
  open.Type = "open";
  open.ServiceID = "private";
  ASSERT_FALSE(writeControl(
      [&s](const char* p, std::size_t n) -> Result<std::size_t> {
        if (Error e = s.Write(reinterpret_cast<const std::uint8_t*>(p), n)) return e;
        return n;
      },
      open));
  auto reply = readControl([&s](char* p, std::size_t n) { return s.Read(reinterpret_cast<std::uint8_t*>(p), n); });
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Type, "error");
  EXPECT_EQ(reply->Error, "service not authorized");
  (void)s.Close();
}

// Answers come back from the receiving thread right after a request was
// passed on; a target that answers and at once resets its connection still
// ends each client's connection with a reset, never with a clean end. (The
// reset may overtake answer bytes still in flight: what arrives is a prefix.)
TEST(NodeForwarding, ResetRightAfterAnAnswerReachesTheClient) {
  auto target = *TcpListener::listen("127.0.0.1:0");
  constexpr int kConns = 20;
  ScopedThread serve([&] {
    for (int i = 0; i < kConns; i++) {
      auto c = target->accept();
      if (!c.ok()) return;
      char req[64];
      auto r = (*c)->read(req, sizeof req);
      if (!r.ok() || *r == 0) continue;
      std::string answer = pattern(100 + i * 37, static_cast<unsigned>(i));
      (void)(*c)->write(answer.data(), answer.size());
      (*c)->abort();
    }
  });
  // Ends the target's accept before the join, also when the test stops early.
  struct WakeOnExit {
    std::shared_ptr<TcpListener> l;
    ~WakeOnExit() { l->wake(); }
  } wakeTarget{target};
  RealPeer a, b;
  ASSERT_NO_FATAL_FAILURE(startPaired(a, b));
  writeAll(b.dir.file("application.json"),
           encodeDiskConfig({{"rst", "tcp", "127.0.0.1:" + std::to_string(target->port()), {a.id()}}}, {}));
  b.startManager();
  a.startManager();
  ASSERT_TRUE(a.m && b.m);
  std::uint16_t port = freeTcpPort();
  ASSERT_FALSE(a.m->AddForward("rst", "tcp", "127.0.0.1:" + std::to_string(port), b.id(), "rst"));
  for (int i = 0; i < kConns; i++) {
    auto c = dialLocal(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write("request", 7).ok());
    Error err;
    std::string got = readConn(*c, &err);
    std::string answer = pattern(100 + i * 37, static_cast<unsigned>(i));
    EXPECT_TRUE(answer.compare(0, got.size(), got) == 0 && got.size() <= answer.size()) << i;
    ASSERT_TRUE(err) << i << ": a cut transfer must not end cleanly";
    EXPECT_EQ(err.errnoCode(), ECONNRESET) << err.message();
  }
}

// Clients that keep their connections through port alive, as a browser does
// with a web server: each of conns connections asks `rounds` requests one
// after the other, with answers of mixed sizes (mostly a few kB, some up to
// 1 MiB) and now and then a short pause. Returns an empty text when every
// answer came whole within limit; else what went wrong, and where each
// connection was when the limit passed (its sockets are then stopped).
std::string keptAliveRounds(std::uint16_t port, int conns, int rounds, std::chrono::seconds limit) {
  struct Client {
    std::shared_ptr<TcpConn> c;
    std::atomic<int> done{0};
    std::string failure;
  };
  std::vector<Client> clients(static_cast<std::size_t>(conns));
  for (Client& cl : clients) {
    cl.c = dialLocal(port);
    if (!cl.c) return "dial failed";
  }
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  auto run = [&](std::size_t i) {
    Client& cl = clients[i];
    std::uint32_t x = 12345u + static_cast<std::uint32_t>(i) * 7919u;
    std::string in;
    std::vector<char> buf(256 * 1024);
    auto fail = [&](int round, const std::string& what) { cl.failure = format("round {}: {}", round, what); };
    for (int r = 0; r < rounds; r++) {
      x = x * 1664525u + 1013904223u;
      std::uint32_t v = x >> 8;
      std::size_t size;
      switch (v % 16) {
        case 0: case 1: case 2: case 3: case 4: case 5: size = 100 + v / 16 % 3000; break;
        case 6: case 7: case 8: case 9: case 10: size = 4096 + v / 16 % (28 << 10); break;
        case 11: case 12: case 13: case 14: size = (32 << 10) + v / 16 % (170 << 10); break;
        default: size = (512 << 10) + v / 16 % (512 << 10); break;
      }
      if (v / 4096 % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(v / 32768 % 2000));
      unsigned seed = x % 100000;
      std::string req = format("GET /{}/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", size, seed);
      auto w = cl.c->write(req.data(), req.size());
      if (!w.ok() || *w != req.size()) return fail(r, "request not written");
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto got = cl.c->read(buf.data(), buf.size());
        if (!got.ok() || *got == 0) return fail(r, got.ok() ? "end before the answer" : got.error().message());
        in.append(buf.data(), *got);
      }
      std::size_t length = 0;
      if (std::sscanf(in.c_str(), "HTTP/1.1 200 OK\r\nContent-Length: %zu", &length) != 1 || length != size)
        return fail(r, "bad answer header");
      in.erase(0, end + 4);
      while (in.size() < size) {
        auto got = cl.c->read(buf.data(), std::min(buf.size(), size - in.size()));
        if (!got.ok() || *got == 0) return fail(r, format("answer cut at {} of {} bytes", in.size(), size));
        in.append(buf.data(), *got);
      }
      if (in != answerBody(size, seed)) return fail(r, "answer differs");
      in.clear();
      cl.done++;
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<ScopedThread>> ts;
  for (std::size_t i = 0; i < clients.size(); i++) {
    ts.push_back(std::make_unique<ScopedThread>([&, i] {
      run(i);
      std::lock_guard<std::mutex> l(mu);
      finished++;
      cv.notify_all();
    }));
  }
  std::string report;
  {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, limit, [&] { return finished == conns; })) {
      report = format("not done within {} s:", limit.count());
      for (std::size_t i = 0; i < clients.size(); i++)
        report += format(" connection {} at round {};", i, clients[i].done.load());
    }
  }
  for (Client& cl : clients) cl.c->stop();  // a stalled read ends
  ts.clear();
  for (std::size_t i = 0; i < clients.size(); i++)
    if (report.empty() && !clients[i].failure.empty()) report += format("connection {} {}; ", i, clients[i].failure);
  std::printf("%d kept-alive connections x %d rounds in %.2f s\n", conns, rounds,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return report;
}

// A and B paired directly, B serving `name` (proto, at serviceAddr) to A, and
// A's forward to it listening on `listen`.
void forwardDirect(RealPeer& a, RealPeer& b, const std::string& name, const std::string& proto,
                   const std::string& serviceAddr, const std::string& listen) {
  ASSERT_NO_FATAL_FAILURE(startPaired(a, b));
  writeAll(b.dir.file("application.json"), encodeDiskConfig({{name, proto, serviceAddr, {a.id()}}}, {}));
  b.startManager();
  a.startManager();
  ASSERT_TRUE(a.m && b.m);
  ASSERT_FALSE(a.m->AddForward(name, proto, listen, b.id(), name));
}

// Several kept-alive connections through one forward share one peer link;
// each request is answered in full, none waits on data that has arrived.
TEST(NodeForwarding, ParallelKeptAliveConnectionsAreAllAnswered) {
  KeepAliveServer web;
  RealPeer a, b;
  std::uint16_t port = freeTcpPort();
  ASSERT_NO_FATAL_FAILURE(forwardDirect(a, b, "web", "tcp", web.addr(), "127.0.0.1:" + std::to_string(port)));
  for (int conns : {4, 2}) EXPECT_EQ(keptAliveRounds(port, conns, 200, 60s), "") << conns << " connections";
}

// A pairing code for peer with one QUIC address on a loopback port.
std::string codeAt(const std::string& peer, std::uint16_t port) {
  core::PeerRecord rec{1, peer, {"/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1/p2p/" + peer}};
  return *core::PairingCode(rec);
}

std::uint16_t quicPort(core::Node& n) {
  auto info = n.PairingInfo();
  if (!info.ok()) return 0;
  std::vector<std::string> addrs = info->Addrs;
  for (const std::string& a : addrs) {
    auto at = a.find("/udp/");
    if (a.rfind("/ip4/127.0.0.1/", 0) == 0 && at != std::string::npos && a.find("/p2p-circuit") == std::string::npos) {
      return static_cast<std::uint16_t>(std::stoi(a.substr(at + 5)));
    }
  }
  return 0;
}

// B forwards listen (a loopback address) to A's service `name` at serviceAddr,
// and they reach each other only through the relay: A knows B at a port where
// nothing answers; B knows A by its circuit only.
void forwardOnlyThroughRelay(RealPeer& a, RealPeer& b, core::test::FakeRelay& relay, const std::string& name,
                             const std::string& proto, const std::string& serviceAddr, const std::string& listen) {
  relay.expire = core::test::unixIn(1h);
  a.startNode();
  b.startNode();
  ASSERT_TRUE(a.node && b.node);
  ContextPtr ctx = Context::withTimeout(Context::background(), 30s);
  ASSERT_FALSE(a.node->UseRelay(a.ctx, relay.addr()));
  ASSERT_FALSE(a.node->Peers->Add({1, b.id(), {"/ip4/127.0.0.1/udp/" + std::to_string(freeUdpPort()) +
                                                    "/quic-v1/p2p/" + b.id()}}));
  auto code = core::PairingCode(core::PeerRecord{1, a.id(), {relay.addr() + "/p2p-circuit/p2p/" + a.id()}});
  ASSERT_TRUE(code.ok());
  ASSERT_TRUE(b.node->Pair(ctx, *code).ok());
  writeAll(a.dir.file("application.json"), encodeDiskConfig({{name, proto, serviceAddr, {b.id()}}}, {}));
  a.startManager();
  b.startManager();
  ASSERT_FALSE(b.m->AddForward(name, proto, listen, a.id(), name));
}

// A and B reach each other only through a circuit relay of our own stack: a
// UDP echo service answers framed over the relayed connection.
TEST(NodeForwarding, UdpIsFramedOverARelayedConnection) {
  UdpEcho udpEcho;
  core::test::FakeRelay relay;
  RealPeer a, b;
  std::uint16_t udpPort = freeUdpPort();
  ASSERT_NO_FATAL_FAILURE(
      forwardOnlyThroughRelay(a, b, relay, "dns", "udp", udpEcho.addr(), "127.0.0.1:" + std::to_string(udpPort)));
  auto cl = *UdpSocket::dial("127.0.0.1:" + std::to_string(udpPort));
  for (int i = 0; i < 20; i++) {
    std::string q = "query " + std::to_string(i);
    ASSERT_TRUE(cl->send(q.data(), q.size()).ok());
    std::string buf(2048, '\0');
    auto r = cl->recv(buf.data(), buf.size(), 5s);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
    EXPECT_EQ(buf.substr(0, *r), q);  // framed on a stream: nothing lost, in order
  }
  auto sessions = b.m->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Transport, std::string(kRelayStream) + std::string(kUDPFramedSuffix));
  EXPECT_EQ(relay.circuits, 1);
}

// The same kept-alive traffic over a relayed connection (streams of yamux
// over the circuit).
TEST(NodeForwarding, ParallelKeptAliveConnectionsOverARelayedConnection) {
  KeepAliveServer web;
  core::test::FakeRelay relay;
  RealPeer a, b;
  std::uint16_t port = freeTcpPort();
  ASSERT_NO_FATAL_FAILURE(
      forwardOnlyThroughRelay(a, b, relay, "web", "tcp", web.addr(), "127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(keptAliveRounds(port, 4, 100, 60s), "");
  EXPECT_EQ(relay.circuits, 1);  // the only way between them
}

// Size of the transfer through the impaired path: 64 MiB, or as many MiB as
// LK_FORWARD_IMPAIRED_MIB says (bench/forward_impaired.sh).
std::size_t impairedBytes() {
  const char* v = std::getenv("LK_FORWARD_IMPAIRED_MIB");
  long mib = v ? std::atol(v) : 0;
  return static_cast<std::size_t>(mib > 0 ? mib : 64) << 20;
}

// A reaches B only through a UDP relay that delays every datagram by 20 ms
// each way, loses one in a hundred and lets some arrive after later ones; a
// TCP transfer through the forward still arrives whole, both ways at once.
TEST(NodeForwarding, ImpairedPathKeepsTheBytesExact) {
  TcpEcho tcpEcho;
  RealPeer a, b;
  a.startNode();
  b.startNode();
  ASSERT_TRUE(a.node && b.node);
  std::uint16_t bPort = quicPort(*b.node);
  ASSERT_NE(bPort, 0);
  ImpairedLink link(bPort, Impairment{});
  ContextPtr pairCtx = Context::withTimeout(Context::background(), 10s);
  // B knows A only at a dead port, so the one connection is A's through the relay.
  ASSERT_TRUE(b.node->Pair(pairCtx, codeAt(a.id(), freeUdpPort())).ok());
  ASSERT_TRUE(a.node->Pair(pairCtx, codeAt(b.id(), link.port())).ok());
  writeAll(b.dir.file("application.json"), encodeDiskConfig({{"web", "tcp", tcpEcho.addr(), {a.id()}}}, {}));
  b.startManager();
  a.startManager();
  std::uint16_t port = freeTcpPort();
  ASSERT_FALSE(a.m->AddForward("web", "tcp", "127.0.0.1:" + std::to_string(port), b.id(), "web"));

  std::string big = pattern(impairedBytes(), 7);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(echoThrough(port, big) == big);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu MiB each way in %.1f s; datagrams carried %llu, lost %llu, reordered %llu\n", big.size() >> 20,
              secs, static_cast<unsigned long long>(link.carried()), static_cast<unsigned long long>(link.dropped()),
              static_cast<unsigned long long>(link.reordered()));
  EXPECT_GT(link.dropped(), 10u);
  EXPECT_GT(link.reordered(), 10u);
}

// Sends `count` UDP packets of `size` bytes to the forward at once and counts
// the answers that come back within a few seconds of the last one.
std::size_t burstAnswered(std::uint16_t port, int count, std::size_t size) {
  auto cl = UdpSocket::dial("127.0.0.1:" + std::to_string(port));
  if (!cl.ok()) return 0;
  std::size_t answered = 0;
  ScopedThread reader([&] {
    std::string buf(2048, '\0');
    while ((*cl)->recv(buf.data(), buf.size(), 3s).ok()) answered++;
  });
  std::string payload = pattern(size, 3);
  for (int i = 0; i < count; i++) EXPECT_TRUE((*cl)->send(payload.data(), payload.size()).ok());
  reader.join();
  return answered;
}

// A stranger (never paired) completes a handshake with B and sends 40,000
// DATAGRAM frames of 1,200 bytes on its connection. Nothing on B reads that
// connection's datagrams, so B keeps none of them: the heap in use stays
// within a few MiB (it grew by about 40 MiB while every connection kept up to
// 32768 unread ones). Meanwhile A's UDP forward to B, whose datagrams B does
// read, carries a burst the flow's queues take whole.
TEST(NodeForwarding, AStrangersDatagramsAreNotKept) {
  UdpEcho udpEcho;
  RealPeer a, b;
  std::uint16_t udpPort = freeUdpPort();
  ASSERT_NO_FATAL_FAILURE(forwardDirect(a, b, "dns", "udp", udpEcho.addr(), "127.0.0.1:" + std::to_string(udpPort)));
  // A flow first, so that B reads A's connection while the stranger floods.
  ASSERT_TRUE(eventually([&] { return burstAnswered(udpPort, 1, 100) == 1; }, 20s));
  auto sessions = a.m->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Transport, "direct-quic (udp-datagram)");

  std::uint16_t bPort = quicPort(*b.node);
  ASSERT_NE(bPort, 0);
  auto key = p2p::generateEd25519();
  ASSERT_TRUE(key.ok());
  auto tr = p2p::NewTransport(*key, {}, {});
  ASSERT_TRUE(tr.ok());
  ASSERT_FALSE((*tr)->Listen("127.0.0.1", 0, core::peerHostTuning().quic));
  auto conn = (*tr)->Dial(Context::withTimeout(Context::background(), 10s), "127.0.0.1:" + std::to_string(bPort),
                          b.node->selfID());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  quic::Connection& qc = (*conn)->Quic();
  std::this_thread::sleep_for(500ms);  // identify and the like settle
  const lk::test::MemoryUse before = lk::test::memoryUse();
  const std::uint64_t sent0 = qc.GetStats().packetsSent;

  constexpr int kFlood = 40000;
  const std::string payload = pattern(1200, 9);
  std::vector<std::string_view> burst(256, payload);
  for (int i = 0; i < kFlood; i += static_cast<int>(burst.size())) {
    std::size_t queued = 0;
    quic::QuicError e = qc.SendDatagrams(burst.data(), burst.size(), quic::Now() + 10s, &queued);
    ASSERT_FALSE(e) << e.message;
  }
  // Every datagram has left (each in a packet of its own) and reached B.
  ASSERT_TRUE(eventually([&] { return qc.GetStats().packetsSent >= sent0 + kFlood; }, 60s));
  std::this_thread::sleep_for(1s);
  const lk::test::MemoryUse during = lk::test::memoryUse();
  EXPECT_FALSE(qc.Err()) << "B closed the stranger's connection: " << qc.Err().message;
  std::printf("heap in use %zu -> %zu KiB, resident %zu -> %zu KiB after %d datagrams of 1200 bytes\n",
              before.heapInUse >> 10, during.heapInUse >> 10, before.resident >> 10, during.resident >> 10, kFlood);
  EXPECT_LT(during.heapInUse >> 10, (before.heapInUse >> 10) + (4 << 10)) << "B keeps the stranger's datagrams";

  // A's flow still takes a burst whole: 100 packets fit its 128-packet queue
  // and the receiver's 256-datagram one.
  EXPECT_EQ(burstAnswered(udpPort, 100, 600), 100u);
  (*conn)->Close();
  (*tr)->Close();
}

}  // namespace
}  // namespace lk::forward::test
