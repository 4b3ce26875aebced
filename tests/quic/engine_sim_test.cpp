// The connection engine over a simulated link in virtual time: loss,
// reordering, duplication, address changes, MTU limits and the timers, with
// the real default durations.
#include <gtest/gtest.h>

#include "link_sim.h"
#include "loopback.h"
#include "quic/default_recovery.h"
#include "quictune/config.h"
#include "quictune/engine_settings.h"
#include "quictune/recovery.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace lk::quic;
using namespace lk::quic::testing;
using namespace std::chrono_literals;

namespace {

std::uint8_t Pattern(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

// One stream carrying `size` pattern bytes, from the client to the server or
// (fromServer) the other way, checked byte by byte as they arrive.
struct Transfer {
  explicit Transfer(LinkSim& sim, std::uint64_t size, bool fromServer = false)
      : sim(sim), size(size), fromServer(fromServer) {
    sim.onStep = [this] { Step(); };
  }
  void Step() {
    ConnectionEngine* w = fromServer ? sim.Server() : &sim.Client();
    ConnectionEngine* r = fromServer ? &sim.Client() : sim.Server();
    if (!w || !r) return;
    if (!opened && w->HandshakeComplete()) opened = w->OpenStream(true, &writerId);
    if (opened && sent < size) {
      std::uint8_t buf[16384];
      for (;;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, size - sent));
        for (std::size_t i = 0; i < n; i++) buf[i] = Pattern(sent + i);
        QuicError e;
        std::size_t k = w->StreamWrite(writerId, buf, n, &e);
        sent += k;
        if (e) failed = e.message;
        if (k < n || sent == size) break;
      }
      if (sent == size) w->StreamCloseWrite(writerId);
    }
    if (!accepted) accepted = r->AcceptStream(true, &readerId);
    while (accepted && !done) {
      std::uint8_t buf[65536];
      QuicError e;
      std::size_t k = r->StreamRead(readerId, buf, sizeof buf, sim.Now(), &e);
      for (std::size_t i = 0; i < k; i++) {
        if (buf[i] != Pattern(received + i)) {
          failed = "byte " + std::to_string(received + i) + " differs";
          done = true;
        }
      }
      received += k;
      if (e) {
        if (e.kind != QuicError::Kind::Eof) failed = e.message;
        done = true;
      }
      if (k == 0) break;
    }
  }
  bool Finished() const { return done; }

  LinkSim& sim;
  std::uint64_t size, sent = 0, received = 0;
  bool fromServer;
  std::uint64_t writerId = 0, readerId = 0;
  bool opened = false, accepted = false, done = false;
  std::string failed;
};

bool Established(LinkSim& sim) {
  return sim.RunUntil([&] { return sim.Client().HandshakeComplete() && sim.Server() && sim.Server()->HandshakeComplete(); },
                      10s);
}

}  // namespace

TEST(EngineSim, LargeTransferIsByteExactUnderLossReorderingAndDuplication) {
  LinkSim sim(TestSettings(), TestServerSettings(), 7);
  for (LinkImpairment* l : {&sim.up, &sim.down}) {
    l->delay = 10ms;
    l->loss = 0.05;
    l->reorder = 0.05;
    l->duplicate = 0.02;
  }
  Transfer t(sim, 64ull << 20);
  ASSERT_TRUE(sim.RunUntil([&] { return t.Finished(); }, 600s)) << "received " << t.received;
  EXPECT_EQ(t.failed, "");
  EXPECT_EQ(t.received, t.size);
  EXPECT_GT(sim.Client().GetStats().packetsLost, 100u);
  EXPECT_FALSE(sim.Client().CloseError()) << sim.Client().CloseError().message;
}

TEST(EngineSim, NatRebindingMidTransferMovesTheServerToTheNewAddress) {
  bool freshController = false;
  Settings server = TestServerSettings();
  server.sendAlgorithm = [&](const RecoveryParams& rp) {
    if (rp.isPathMigrationReset) freshController = true;
    return NewNewRenoSender(rp);
  };
  LinkSim sim(TestSettings(), server);
  Transfer t(sim, 8 << 20);
  ASSERT_TRUE(sim.RunUntil([&] { return t.received > (2 << 20); }, 60s));
  sim.Rebind(2000);
  ASSERT_TRUE(sim.RunUntil([&] { return t.Finished(); }, 60s)) << "received " << t.received;
  EXPECT_EQ(t.failed, "");
  EXPECT_EQ(t.received, t.size);
  EXPECT_TRUE(sim.Server()->Migrated());
  EXPECT_TRUE(freshController);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&sim.Server()->RemoteAddr())->sin_port), 2000);
}

// Every validated move of an accepted connection to a new peer path starts a
// fresh controller without the tunnel step: after the second move the window
// is the initial 32 packets again, not what it had grown to on the first
// new path.
TEST(EngineSim, EachPathMoveOfTheServerStartsFromTheInitialWindow) {
  Settings client = TestSettings(), server = TestServerSettings();
  for (Settings* s : {&client, &server})
    lk::quictune::fillEngineSettings(lk::quictune::completeConfig(lk::quictune::defaultQuicConfig().Clone()), *s);
  LinkSim sim(client, server);
  Transfer t(sim, 64 << 20, true);
  auto serverPort = [&] { return ntohs(reinterpret_cast<const sockaddr_in*>(&sim.Server()->RemoteAddr())->sin_port); };
  auto window = [&] { return sim.Server()->GetStats().congestionWindow; };
  auto initial = [&] { return static_cast<ByteCount>(32 * sim.Server()->GetStats().packetSize); };
  ASSERT_TRUE(sim.RunUntil([&] { return t.received > (2 << 20); }, 60s));
  ASSERT_GT(window(), 2 * initial());

  for (std::uint16_t port : {2000, 3000}) {
    SCOPED_TRACE(port);
    sim.Rebind(port);
    ASSERT_TRUE(sim.RunUntil([&] { return serverPort() == port; }, 10s));
    EXPECT_EQ(window(), initial());
    // The new path's controller grows again before the next move.
    std::uint64_t mark = t.received + (8 << 20);
    ASSERT_TRUE(sim.RunUntil([&] { return t.received > mark; }, 60s));
    EXPECT_GT(window(), 2 * initial());
  }
  ASSERT_TRUE(sim.RunUntil([&] { return t.Finished(); }, 120s)) << "received " << t.received;
  EXPECT_EQ(t.failed, "");
  EXPECT_EQ(t.received, t.size);
}

TEST(EngineSim, PathMtuDropMidTransferFallsBackToTheBaseSize) {
  LinkSim sim(TestSettings(), TestServerSettings());
  Transfer t(sim, 16 << 20);
  ASSERT_TRUE(sim.RunUntil([&] { return t.received > (2 << 20); }, 60s));
  ASSERT_EQ(sim.Client().GetStats().packetSize, ConnectionEngine::kMaxUdpPayload);  // raised by discovery
  sim.up.mtu = sim.down.mtu = 1280;
  ASSERT_TRUE(sim.RunUntil([&] { return t.Finished(); }, 120s)) << "received " << t.received;
  EXPECT_EQ(t.failed, "");
  EXPECT_EQ(t.received, t.size);
  EXPECT_LE(sim.Client().GetStats().packetSize, 1280u);
  EXPECT_GT(sim.upCount.tooBig, 0u);
}

TEST(EngineSim, IdleTimeoutWithTheDefaultDurationAndKeepAlive) {
  LinkSim idle(TestSettings(), TestServerSettings());
  ASSERT_TRUE(Established(idle));
  Time t0 = idle.Now();
  ASSERT_TRUE(idle.RunUntil([&] { return idle.Client().Finished() && idle.Server()->Finished(); }, 120s));
  EXPECT_EQ(idle.Client().CloseError().kind, QuicError::Kind::IdleTimeout);
  EXPECT_EQ(idle.Server()->CloseError().kind, QuicError::Kind::IdleTimeout);
  EXPECT_GE(idle.Now() - t0, 30s);
  EXPECT_LT(idle.Now() - t0, 32s);

  Settings keep = TestSettings();
  keep.keepAlivePeriod = 10s;
  LinkSim kept(keep, TestServerSettings());
  ASSERT_TRUE(Established(kept));
  EXPECT_FALSE(kept.RunUntil([&] { return static_cast<bool>(kept.Client().CloseError()); }, 300s));
  EXPECT_FALSE(kept.Server()->CloseError());
}

TEST(EngineSim, HandshakeTimesOutAfterFiveSecondsAgainstASilentPeer) {
  LinkSim sim(TestSettings(), TestServerSettings());
  sim.up.loss = 1.0;
  Time t0 = sim.Now();
  ASSERT_TRUE(sim.RunUntil([&] { return sim.Client().Finished(); }, 60s));
  EXPECT_EQ(sim.Client().CloseError().kind, QuicError::Kind::HandshakeTimeout);
  EXPECT_EQ(sim.Now() - t0, 5s);
}

// The server drops its Initial keys at the client's first Handshake packet,
// also when a Retry token validated the client's address first: the client's
// retransmitted Initial, arriving only after the handshake, gets no answer.
// (A server that answered coalesced its Initial ACK with the packets that
// followed, among them the path MTU probe, which then overran the datagram.)
TEST(EngineSim, ServerDropsItsInitialKeysAtTheFirstHandshakePacketAlsoAfterARetry) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "after a Retry" : "without a Retry");
    LinkSim sim(TestSettings(), TestServerSettings());
    sim.retry = retry;
    // The server's first flight is lost until the client retransmits its
    // Initial; that retransmission is held back.
    std::vector<std::uint8_t> late;
    int retries = 0;
    sim.filter = [&](bool up, const std::vector<std::uint8_t>& d) {
      PacketHeader h;
      bool parsed = !ParseHeader(d.data(), d.size(), 8, h);
      if (!up && parsed && h.type == PacketType::Retry) {
        retries++;
        return true;
      }
      if (up && parsed && h.type == PacketType::Initial && sim.Server() && late.empty()) {
        late = d;
        return false;
      }
      return up || !late.empty();
    };
    ASSERT_TRUE(sim.RunUntil(
        [&] { return sim.Server() && sim.Server()->HandshakeComplete() && sim.Client().HandshakeComplete(); }, 10s));
    EXPECT_EQ(retries, retry ? 1 : 0);
    ASSERT_FALSE(late.empty());
    ConnectionEngine& server = *sim.Server();
    server.OnDatagram(late.data(), late.size(), server.RemoteAddr(), sim.Now());
    TxBatch tx;
    server.WritePackets(tx, sim.Now());
    for (const auto& e : tx.Entries()) EXPECT_EQ(tx.Data(e)[0] & 0x80, 0) << "a long-header packet after the handshake";
    sim.RunUntil([] { return false; }, 1s);
    EXPECT_FALSE(server.CloseError()) << server.CloseError().message;
    EXPECT_FALSE(sim.Client().CloseError()) << sim.Client().CloseError().message;
  }
}

TEST(EngineSim, ServerSendsAtMostThreeTimesWhatItReceivedBeforeValidation) {
  // A certificate with many names makes the server's first flight larger than
  // three times the client's first datagram; only that datagram reaches the server.
  lk::test::TempDir dir;
  std::string names = "subjectAltName=DNS:localhost";
  for (int i = 0; i < 120; i++) names += ",DNS:name-" + std::to_string(i) + "-" + std::string(40, 'x') + ".example";
  auto g = lk::test::Subprocess::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes", "-keyout", dir.file("k.pem"), "-out", dir.file("c.pem"), "-days", "1",
                                      "-subj", "/CN=localhost", "-addext", names});
  ASSERT_EQ(g.status, 0) << g.err;
  Settings server = TestServerSettings();
  server.tls.credentials = TlsCredentials::FromPem(lk::test::readAll(dir.file("c.pem")), lk::test::readAll(dir.file("k.pem")), nullptr);
  ASSERT_TRUE(server.tls.credentials);
  LinkSim sim(TestSettings(), server);
  std::uint64_t toServer = 0, toClient = 0;
  int clientDatagrams = 0;
  sim.filter = [&](bool up, const std::vector<std::uint8_t>& d) {
    if (up) {
      if (clientDatagrams++ > 0) return false;
      toServer += d.size();
    } else {
      toClient += d.size();
    }
    return true;
  };
  sim.RunUntil([] { return false; }, 3s);
  EXPECT_GE(toServer, 1200u);
  EXPECT_GT(toClient, 2 * toServer);  // the server did send what it could
  EXPECT_LE(toClient, 3 * toServer);
}

TEST(EngineSim, EcnMarksAreValidatedOnACleanPathAndGivenUpWhereTheyAreCleared) {
  for (bool cleared : {false, true}) {
    SCOPED_TRACE(cleared ? "cleared" : "clean");
    LinkSim sim(TestSettings(), TestServerSettings());
    sim.up.clearEcn = sim.down.clearEcn = cleared;
    Transfer t(sim, 4 << 20);
    ASSERT_TRUE(sim.RunUntil([&] { return t.Finished(); }, 60s)) << "received " << t.received;
    EXPECT_EQ(t.failed, "");
    EXPECT_EQ(t.received, t.size);
    sim.RunUntil([] { return false; }, 1s);
    EXPECT_EQ(sim.Client().GetStats().ecn, cleared ? EcnValidator::State::Failed : EcnValidator::State::Capable);
    if (cleared) {
      // The test packets and the ACKs sent with them, no more.
      EXPECT_LT(sim.upCount.ect0, 40u) << "of " << sim.upCount.datagrams;
    } else {
      // Everything after the handshake, but the wait for the first counts.
      EXPECT_GT(sim.upCount.ect0, sim.upCount.datagrams * 9 / 10);
    }
  }
}

namespace {
// The engine's controller, counting the congestion events it is told of.
class CountingSender : public SendAlgorithm {
 public:
  CountingSender(std::unique_ptr<SendAlgorithm> in, int* events) : in_(std::move(in)), events_(events) {}
  Time TimeUntilSend(ByteCount b) const override { return in_->TimeUntilSend(b); }
  bool HasPacingBudget(Time now) const override { return in_->HasPacingBudget(now); }
  void OnPacketSent(Time t, ByteCount b, PacketNumber pn, ByteCount n, bool r) override { in_->OnPacketSent(t, b, pn, n, r); }
  bool CanSend(ByteCount b) const override { return in_->CanSend(b); }
  void MaybeExitSlowStart() override { in_->MaybeExitSlowStart(); }
  void OnPacketAcked(PacketNumber pn, ByteCount a, ByteCount p, Time t) override { in_->OnPacketAcked(pn, a, p, t); }
  void OnCongestionEvent(PacketNumber pn, ByteCount l, ByteCount p) override {
    (*events_)++;
    in_->OnCongestionEvent(pn, l, p);
  }
  void SetMaxDatagramSize(ByteCount s) override { in_->SetMaxDatagramSize(s); }
  bool InSlowStart() const override { return in_->InSlowStart(); }
  bool InRecovery() const override { return in_->InRecovery(); }
  ByteCount GetCongestionWindow() const override { return in_->GetCongestionWindow(); }

 private:
  std::unique_ptr<SendAlgorithm> in_;
  int* events_;
};
}  // namespace

TEST(EngineSim, CeMarksCutTheWindowButNeverBelowTheTunnelFloor) {
  struct Case {
    double ce;
    bool tuned;
  } cases[] = {{0, false}, {0.02, false}, {0.02, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ce) + (c.tuned ? " tuned" : " standard"));
    int events = 0;
    Settings client = TestSettings();
    client.enableDatagrams = client.enableTunnelOptimizations = c.tuned;
    client.sendAlgorithm = [&events, tuned = c.tuned](const RecoveryParams& rp) -> std::unique_ptr<SendAlgorithm> {
      auto in = tuned ? lk::quictune::newSendAlgorithm(rp) : NewNewRenoSender(rp);
      return std::make_unique<CountingSender>(std::move(in), &events);
    };
    Settings server = TestServerSettings();
    server.enableDatagrams = c.tuned;
    LinkSim sim(client, server);
    sim.up.markCe = c.ce;
    Transfer t(sim, 8 << 20);
    ByteCount before = 0, least = std::numeric_limits<ByteCount>::max();
    bool atFloor = false;
    auto step = sim.onStep;
    sim.onStep = [&] {
      step();
      auto st = sim.Client().GetStats();
      if (events == 0) before = st.congestionWindow;
      else least = std::min(least, st.congestionWindow);
      if (events > 0 && st.congestionWindow == 384 * static_cast<ByteCount>(st.packetSize)) atFloor = true;
    };
    ASSERT_TRUE(sim.RunUntil([&] { return t.Finished(); }, 120s)) << "received " << t.received;
    EXPECT_EQ(t.failed, "");
    EXPECT_EQ(t.received, t.size);
    // No packet was lost: every congestion event came from a CE count.
    EXPECT_EQ(sim.Client().GetStats().packetsLost, 0u);
    EXPECT_EQ(sim.Client().GetStats().ecn, EcnValidator::State::Capable);
    if (c.ce == 0) {
      EXPECT_EQ(events, 0);
      continue;
    }
    EXPECT_GT(sim.upCount.ce, 0u);
    EXPECT_GT(events, 0);
    EXPECT_LT(least, before);
    if (c.tuned) {
      EXPECT_TRUE(atFloor) << "cut down to the floor";
      EXPECT_GE(least, 384 * 1280) << "and no further";
    } else {
      EXPECT_LT(least, 384 * 1280);
    }
  }
}

// A reader that stops a stream mid-transfer (as a forward does when its local
// side goes away) leaves the peer's in-flight bytes to arrive afterwards.
// Those bytes count against the connection window on both sides; if the
// receiver did not count them as consumed, each stop would shrink the window
// for good, until the connection could send nothing at all. A stopped stream
// must also end once the peer's reset arrives (STOP_SENDING sent again when
// lost), or the peer runs out of streams.
TEST(EngineSim, StreamsStoppedMidTransferGiveBackTheirWindowAndTheirSlot) {
  for (double loss : {0.0, 0.05}) {
    SCOPED_TRACE(loss);
    // A fixed connection window, so that lost credit cannot hide behind
    // growth, and few streams, so that each stopped one must end.
    Settings server = TestServerSettings();
    server.initialConnectionReceiveWindow = server.maxConnectionReceiveWindow = 256 << 10;
    server.initialStreamReceiveWindow = server.maxStreamReceiveWindow = 256 << 10;
    server.maxIncomingStreams = 4;
    LinkSim sim(TestSettings(), server, 3);
    for (LinkImpairment* l : {&sim.up, &sim.down}) {
      l->delay = 20ms;
      l->loss = loss;
    }
    constexpr int kStopped = 24;
    int started = 0, stopped = 0;
    std::uint64_t clientId = 0, serverId = 0;
    bool writing = false, reading = false;
    std::uint64_t readOnStream = 0;
    std::string failed;
    sim.onStep = [&] {
      ConnectionEngine& c = sim.Client();
      if (!c.HandshakeComplete()) return;
      if (!writing && started < kStopped && c.OpenStream(true, &clientId)) {
        writing = true;
        started++;
      }
      if (writing) {
        // A little per step, so that bytes are still on their way when the
        // reader stops.
        std::uint8_t buf[16384] = {};
        QuicError e;
        c.StreamWrite(clientId, buf, sizeof buf, &e);
        if (e) {
          if (e.kind != QuicError::Kind::StopSending) failed = e.message;
          writing = false;  // the reader stopped: on to the next stream
        }
      }
      ConnectionEngine* s = sim.Server();
      if (!s) return;
      if (!reading && s->AcceptStream(true, &serverId)) {
        reading = true;
        readOnStream = 0;
      }
      while (reading) {
        std::uint8_t buf[65536];
        QuicError e;
        std::size_t k = s->StreamRead(serverId, buf, sizeof buf, sim.Now(), &e);
        readOnStream += k;
        if (e) failed = e.message;
        if (readOnStream >= (64u << 10)) {
          // Half-close our side and stop reading, as a stream's Close does.
          s->StreamCloseWrite(serverId);
          s->StreamStopSending(serverId, 0, sim.Now());
          reading = false;
          stopped++;
        }
        if (k == 0) break;
      }
    };
    ASSERT_TRUE(sim.RunUntil([&] { return stopped == kStopped && !writing; }, 120s)) << "stopped " << stopped;
    ASSERT_EQ(failed, "");
    // The window must still carry a transfer far larger than itself.
    Transfer t(sim, 8ull << 20);
    ASSERT_TRUE(sim.RunUntil([&] { return t.Finished(); }, 120s)) << "received " << t.received;
    EXPECT_EQ(t.failed, "");
    EXPECT_EQ(t.received, t.size);
  }
}

// A bulk sender's writer blocks on a full send buffer while acknowledgements
// stream in. Each of them frees a little room; telling the writer of every
// one costs a thread switch per acknowledgement, and telling the threads that
// wait for a stream to accept costs one more. The writer hears of room once a
// quarter of the 8 MiB buffer is free, and connection-level waiters not at all.
TEST(EngineSim, AcknowledgementsWakeABlockedWriterOnlyAtTheLowWaterMark) {
  LinkSim sim(TestSettings(), TestServerSettings(), 5);
  ASSERT_TRUE(Established(sim));
  ConnectionEngine& c = sim.Client();
  std::uint64_t clientId = 0, serverId = 0;
  ASSERT_TRUE(c.OpenStream(true, &clientId));
  std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  auto fill = [&] {
    std::uint64_t taken = 0;
    for (;;) {
      QuicError e;
      std::size_t k = c.StreamWrite(clientId, chunk.data(), chunk.size(), &e);
      EXPECT_FALSE(e) << e.message;
      taken += k;
      if (k < chunk.size()) return taken;
    }
  };
  ASSERT_EQ(fill(), 8u << 20);
  c.TakeAppWakeup();
  c.TakeStreamWakeup();
  bool accepted = false, ready = false;
  int appWakes = 0, streamWakes = 0, readyBeforeRoom = 0;
  sim.onStep = [&] {
    if (ready) return;
    appWakes += c.TakeAppWakeup();
    streamWakes += c.TakeStreamWakeup();
    if (c.StreamWriteReady(clientId)) {
      ready = true;
      std::uint64_t room = fill();
      if (room < (2u << 20)) readyBeforeRoom++;
    }
    ConnectionEngine* s = sim.Server();
    if (!accepted) accepted = s->AcceptStream(true, &serverId);
    for (std::uint8_t buf[65536]; accepted;) {
      QuicError e;
      if (s->StreamRead(serverId, buf, sizeof buf, sim.Now(), &e) == 0) break;
    }
  };
  ASSERT_TRUE(sim.RunUntil([&] { return ready; }, 60s));
  EXPECT_EQ(readyBeforeRoom, 0);
  EXPECT_GT(streamWakes, 0);
  EXPECT_EQ(appWakes, 0);
}

// Data on a stream that is already open tells the stream's waiters only: a
// thread waiting to accept a stream would wake for nothing on every packet.
// A new stream is still news for the connection's waiters.
TEST(EngineSim, StreamDataWakesOnlyStreamWaiters) {
  LinkSim sim(TestSettings(), TestServerSettings(), 5);
  ASSERT_TRUE(Established(sim));
  ConnectionEngine& c = sim.Client();
  std::uint64_t id = 0, serverId = 0;
  ASSERT_TRUE(c.OpenStream(true, &id));
  const std::uint8_t byte = 'x';
  QuicError e;
  ASSERT_EQ(c.StreamWrite(id, &byte, 1, &e), 1u);
  ConnectionEngine* s = sim.Server();
  s->TakeAppWakeup();
  s->TakeStreamWakeup();
  ASSERT_TRUE(sim.RunUntil([&] { return s->AcceptStream(true, &serverId); }, 5s));
  EXPECT_TRUE(s->TakeAppWakeup());
  std::uint8_t buf[16];
  ASSERT_EQ(s->StreamRead(serverId, buf, sizeof buf, sim.Now(), &e), 1u);
  s->TakeAppWakeup();
  s->TakeStreamWakeup();
  ASSERT_EQ(c.StreamWrite(id, &byte, 1, &e), 1u);
  ASSERT_TRUE(sim.RunUntil([&] { return s->StreamReadReady(serverId); }, 5s));
  EXPECT_TRUE(s->TakeStreamWakeup());
  EXPECT_FALSE(s->TakeAppWakeup());
}
