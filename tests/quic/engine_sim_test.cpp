// The connection engine over a simulated link in virtual time: loss,
// reordering, duplication, address changes, MTU limits and the timers, with
// the real default durations.
#include <gtest/gtest.h>

#include "link_sim.h"
#include "loopback.h"
#include "quic/default_recovery.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace lk::quic;
using namespace lk::quic::testing;
using namespace std::chrono_literals;

namespace {

std::uint8_t Pattern(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

Settings ServerSettings() {
  Settings s = TestSettings();
  std::string err;
  s.tls.credentials = TlsCredentials::SelfSigned("localhost", &err);
  s.tls.verifyPeer = nullptr;
  return s;
}

// One stream from the client to the server carrying `size` pattern bytes,
// checked byte by byte as they arrive.
struct Transfer {
  explicit Transfer(LinkSim& sim, std::uint64_t size) : sim(sim), size(size) {
    sim.onStep = [this] { Step(); };
  }
  void Step() {
    ConnectionEngine& c = sim.Client();
    if (!opened && c.HandshakeComplete()) opened = c.OpenStream(true, &clientId);
    if (opened && sent < size) {
      std::uint8_t buf[16384];
      for (;;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, size - sent));
        for (std::size_t i = 0; i < n; i++) buf[i] = Pattern(sent + i);
        QuicError e;
        std::size_t k = c.StreamWrite(clientId, buf, n, &e);
        sent += k;
        if (e) failed = e.message;
        if (k < n || sent == size) break;
      }
      if (sent == size) c.StreamCloseWrite(clientId);
    }
    ConnectionEngine* s = sim.Server();
    if (!s) return;
    if (!accepted) accepted = s->AcceptStream(true, &serverId);
    while (accepted && !done) {
      std::uint8_t buf[65536];
      QuicError e;
      std::size_t k = s->StreamRead(serverId, buf, sizeof buf, sim.Now(), &e);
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
  std::uint64_t clientId = 0, serverId = 0;
  bool opened = false, accepted = false, done = false;
  std::string failed;
};

bool Established(LinkSim& sim) {
  return sim.RunUntil([&] { return sim.Client().HandshakeComplete() && sim.Server() && sim.Server()->HandshakeComplete(); },
                      10s);
}

}  // namespace

TEST(EngineSim, LargeTransferIsByteExactUnderLossReorderingAndDuplication) {
  LinkSim sim(TestSettings(), ServerSettings(), 7);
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
  Settings server = ServerSettings();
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

TEST(EngineSim, PathMtuDropMidTransferFallsBackToTheBaseSize) {
  LinkSim sim(TestSettings(), ServerSettings());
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
  LinkSim idle(TestSettings(), ServerSettings());
  ASSERT_TRUE(Established(idle));
  Time t0 = idle.Now();
  ASSERT_TRUE(idle.RunUntil([&] { return idle.Client().Finished() && idle.Server()->Finished(); }, 120s));
  EXPECT_EQ(idle.Client().CloseError().kind, QuicError::Kind::IdleTimeout);
  EXPECT_EQ(idle.Server()->CloseError().kind, QuicError::Kind::IdleTimeout);
  EXPECT_GE(idle.Now() - t0, 30s);
  EXPECT_LT(idle.Now() - t0, 32s);

  Settings keep = TestSettings();
  keep.keepAlivePeriod = 10s;
  LinkSim kept(keep, ServerSettings());
  ASSERT_TRUE(Established(kept));
  EXPECT_FALSE(kept.RunUntil([&] { return static_cast<bool>(kept.Client().CloseError()); }, 300s));
  EXPECT_FALSE(kept.Server()->CloseError());
}

TEST(EngineSim, HandshakeTimesOutAfterFiveSecondsAgainstASilentPeer) {
  LinkSim sim(TestSettings(), ServerSettings());
  sim.up.loss = 1.0;
  Time t0 = sim.Now();
  ASSERT_TRUE(sim.RunUntil([&] { return sim.Client().Finished(); }, 60s));
  EXPECT_EQ(sim.Client().CloseError().kind, QuicError::Kind::HandshakeTimeout);
  EXPECT_EQ(sim.Now() - t0, 5s);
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
  Settings server = ServerSettings();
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
