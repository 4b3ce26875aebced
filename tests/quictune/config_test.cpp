/*
 * Checks the tuning record: the shared default's values, that Clone makes an independent copy,
 * that completeConfig fills only unset fields, and that checkConfig clamps sizes and counts and
 * rejects unknown versions. The last test passes completed records through build into the recovery
 * factories, then reads the resulting window and ACK timing, showing the tunnel tuning takes
 * effect only when datagrams are on as well.
 */
#include "quictune/config.h"

#include <gtest/gtest.h>

#include "quic/rtt_stats.h"
#include "quictune/recovery.h"

namespace lk::quictune {
namespace {

using namespace std::chrono_literals;

TEST(Config, DefaultHoldsThePeerConnectionSettings) {
  const Config& c = defaultQuicConfig();
  // Two calls return the same object.
  EXPECT_EQ(&c, &defaultQuicConfig());  // built once
  EXPECT_EQ(c.Versions, std::vector<Version>{Version1});
  // Zero here means unset; completion below turns it into 5 s.
  EXPECT_EQ(c.HandshakeIdleTimeout, quic::Duration{0});
  EXPECT_EQ(c.MaxIdleTimeout, 60s);
  EXPECT_EQ(c.KeepAlivePeriod, 15s);
  EXPECT_EQ(c.InitialStreamReceiveWindow, 16'777'216u);
  EXPECT_EQ(c.MaxStreamReceiveWindow, 67'108'864u);
  EXPECT_EQ(c.InitialConnectionReceiveWindow, 33'554'432u);
  EXPECT_EQ(c.MaxConnectionReceiveWindow, 134'217'728u);
  EXPECT_EQ(c.MaxIncomingStreams, 1000);
  EXPECT_EQ(c.MaxIncomingUniStreams, 1000);
  EXPECT_EQ(c.InitialPacketSize, 0);
  EXPECT_FALSE(c.DisablePathMTUDiscovery);
  EXPECT_FALSE(c.Allow0RTT);
  EXPECT_TRUE(c.EnableDatagrams);
  EXPECT_TRUE(c.EnableTunnelOptimizations);
  EXPECT_FALSE(c.DisableAutoGamingMode);
  EXPECT_FALSE(c.GetConfigForClient);
  EXPECT_FALSE(c.AllowConnectionWindowIncrease);
  EXPECT_FALSE(c.Tracer);
  EXPECT_EQ(c.TokenStore, nullptr);
}

TEST(Config, CloneThenCompleteOfDefaultKeepsSwitchesAndValues) {
  Config clone = defaultQuicConfig().Clone();
  clone.AllowConnectionWindowIncrease = [](quic::Connection&, std::uint64_t) { return true; };
  // A false Error means the record passed.
  ASSERT_FALSE(checkConfig(clone));
  Config c = completeConfig(clone);
  EXPECT_TRUE(c.EnableTunnelOptimizations);
  EXPECT_FALSE(c.DisableAutoGamingMode);
  EXPECT_TRUE(c.EnableDatagrams);
  // Values set in the default pass through completion unchanged, while its unset ones, such as the
  // handshake timeout and packet size, get filled.
  EXPECT_EQ(c.HandshakeIdleTimeout, 5s);
  EXPECT_EQ(c.MaxIdleTimeout, 60s);
  EXPECT_EQ(c.KeepAlivePeriod, 15s);
  EXPECT_EQ(c.InitialStreamReceiveWindow, 16u << 20);
  EXPECT_EQ(c.MaxConnectionReceiveWindow, 128u << 20);
  EXPECT_EQ(c.MaxIncomingStreams, 1000);
  EXPECT_EQ(c.InitialPacketSize, 1280);
  EXPECT_TRUE(c.AllowConnectionWindowIncrease);
  // The hook installed on the clone never reaches the default.
  EXPECT_FALSE(defaultQuicConfig().AllowConnectionWindowIncrease);
}

TEST(Config, CloneCopiesTheAddedSwitches) {
  Config a;
  a.SetTunnelOptimizations(true);
  a.DisableAutoGamingMode = true;
  Config b = a.Clone();
  EXPECT_TRUE(b.EnableTunnelOptimizations);
  EXPECT_TRUE(b.DisableAutoGamingMode);
  a.SetTunnelOptimizations(false);
  // b keeps the value it was cloned with after a changes.
  EXPECT_TRUE(b.EnableTunnelOptimizations);
}

TEST(Config, CompleteFillsUnsetFieldsOnly) {
  Config empty;
  empty.EnableTunnelOptimizations = true;
  empty.DisableAutoGamingMode = true;
  // Unset fields get fallbacks that differ from the default record, for example a 30 s idle
  // timeout instead of 60 s and 100 streams instead of 1000; the switches set above are kept.
  Config c = completeConfig(empty);
  EXPECT_EQ(c.Versions, supportedVersions());
  EXPECT_EQ(c.HandshakeIdleTimeout, 5s);
  EXPECT_EQ(c.MaxIdleTimeout, 30s);
  EXPECT_EQ(c.InitialStreamReceiveWindow, 512u << 10);
  EXPECT_EQ(c.MaxStreamReceiveWindow, 6u << 20);
  EXPECT_EQ(c.InitialConnectionReceiveWindow, 768u << 10);
  EXPECT_EQ(c.MaxConnectionReceiveWindow, 15u << 20);
  EXPECT_EQ(c.MaxIncomingStreams, 100);
  EXPECT_EQ(c.MaxIncomingUniStreams, 100);
  EXPECT_EQ(c.KeepAlivePeriod, quic::Duration{0});
  EXPECT_EQ(c.InitialPacketSize, 1280);
  EXPECT_FALSE(c.EnableDatagrams);
  EXPECT_TRUE(c.EnableTunnelOptimizations);
  EXPECT_TRUE(c.DisableAutoGamingMode);

  Config neg;
  // Negative stream counts complete to 0, while the idle timeout that was set is kept as given.
  neg.MaxIncomingStreams = -1;
  neg.MaxIncomingUniStreams = -5;
  neg.MaxIdleTimeout = 7s;
  Config n = completeConfig(neg);
  EXPECT_EQ(n.MaxIncomingStreams, 0);
  EXPECT_EQ(n.MaxIncomingUniStreams, 0);
  EXPECT_EQ(n.MaxIdleTimeout, 7s);
}

TEST(Config, CheckClampsPacketSize) {
  struct Case {
    std::uint16_t in, checked, completed;
  };
  // Columns are the input, the value after checkConfig and the value after completeConfig. Zero
  // passes the check and completes to 1280; any other value is held between 1200 and 1452, so 1100
  // becomes 1200 and 1500 becomes 1452.
  for (Case tc : {Case{0, 0, 1280}, Case{1, 1200, 1200}, Case{1100, 1200, 1200}, Case{1199, 1200, 1200},
                  Case{1200, 1200, 1200}, Case{1452, 1452, 1452}, Case{1453, 1452, 1452}, Case{1500, 1452, 1452}}) {
    Config c;
    c.InitialPacketSize = tc.in;
    ASSERT_FALSE(checkConfig(c));
    EXPECT_EQ(c.InitialPacketSize, tc.checked) << tc.in;
    EXPECT_EQ(completeConfig(c).InitialPacketSize, tc.completed) << tc.in;
  }
}

TEST(Config, CheckClampsStreamsAndWindows) {
  Config c;
  // One above 2^60 is lowered to 2^60; both windows are lowered to 2^62 - 1.
  c.MaxIncomingStreams = (std::int64_t{1} << 60) + 1;
  c.MaxIncomingUniStreams = INT64_MAX;
  c.MaxStreamReceiveWindow = std::uint64_t{1} << 62;
  c.MaxConnectionReceiveWindow = UINT64_MAX;
  c.InitialStreamReceiveWindow = UINT64_MAX;  // not a maximum: left alone
  ASSERT_FALSE(checkConfig(c));
  EXPECT_EQ(c.MaxIncomingStreams, std::int64_t{1} << 60);
  EXPECT_EQ(c.MaxIncomingUniStreams, std::int64_t{1} << 60);
  EXPECT_EQ(c.MaxStreamReceiveWindow, (std::uint64_t{1} << 62) - 1);
  EXPECT_EQ(c.MaxConnectionReceiveWindow, (std::uint64_t{1} << 62) - 1);
  EXPECT_EQ(c.InitialStreamReceiveWindow, UINT64_MAX);

  // Values exactly at the limits are kept.
  Config ok;
  ok.MaxIncomingStreams = std::int64_t{1} << 60;
  ok.MaxStreamReceiveWindow = (std::uint64_t{1} << 62) - 1;
  ASSERT_FALSE(checkConfig(ok));
  EXPECT_EQ(ok.MaxIncomingStreams, std::int64_t{1} << 60);
  EXPECT_EQ(ok.MaxStreamReceiveWindow, (std::uint64_t{1} << 62) - 1);
}

TEST(Config, CheckRefusesUnknownVersions) {
  Config c;
  c.Versions = {Version1};
  EXPECT_FALSE(checkConfig(c));
  // One unknown entry makes the whole list fail, and the message shows that entry in hexadecimal.
  c.Versions = {Version1, 0xff00001d};
  Error err = checkConfig(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid QUIC version: 0xff00001d");
  c.Versions = {0x6b3343cf};
  EXPECT_EQ(checkConfig(c).message(), "invalid QUIC version: 0x6b3343cf");
}

// What a connection built from a completed record gets: the engine hands the
// record's two switches to the factories.
struct Built {
  quic::ByteCount window;
  quic::Duration ackAlarmAfterOnePacket;
  // Whether an ACK is due at once after a third packet, with two packets pending.
  bool secondPacketAckedAtOnce;
};

Built build(const Config& completed) {
  // Static, so the pointer stored in p stays valid across calls.
  static quic::RttStats rtt;
  quic::RecoveryParams p;
  p.rtt = &rtt;
  p.initialPacketSize = completed.InitialPacketSize;
  p.enableDatagrams = completed.EnableDatagrams;
  p.enableTunnelOptimizations = completed.EnableTunnelOptimizations;
  auto f = recoveryFactories();
  auto sender = f.sendAlgorithm(p);
  auto tracker = f.ackTracker(p);
  quic::Time t0 = quic::Time{} + 100s;
  tracker->ReceivedPacket(0, quic::Ecn::NotEct, t0, true);
  // The first packet must produce an ACK frame at once; packet 1 then leaves one packet pending,
  // whose alarm is measured from t0.
  EXPECT_NE(tracker->GetAckFrame(t0, true), nullptr);  // the first packet
  tracker->ReceivedPacket(1, quic::Ecn::NotEct, t0, true);
  quic::Duration alarm = tracker->GetAlarmTimeout() - t0;
  tracker->ReceivedPacket(2, quic::Ecn::NotEct, t0, true);
  // With onlyIfDue true, a non-null frame means an ACK is due without waiting.
  bool second = tracker->GetAckFrame(t0, true) != nullptr;
  return {sender->GetCongestionWindow(), alarm, second};
}

TEST(Config, TunnelTuningNeedsDatagramsToo) {
  struct Case {
    bool datagrams, tunnel, gaming;
    quic::ByteCount window;
    quic::Duration alarm;
    bool second;
  };
  // Only datagrams and tunnel tuning together give 491,520 bytes (384 packets of 1280), a 50 ms
  // alarm and no immediate ACK; every other mix gets 40,960 (32 of 1280), 25 ms and an immediate
  // ACK. The gaming switch changes none of these.
  for (Case tc : {Case{true, true, false, 491'520, 50ms, false}, Case{true, true, true, 491'520, 50ms, false},
                  Case{false, true, false, 40'960, 25ms, true}, Case{true, false, false, 40'960, 25ms, true},
                  Case{false, false, true, 40'960, 25ms, true}}) {
    Config c = defaultQuicConfig().Clone();
    c.EnableDatagrams = tc.datagrams;
    c.EnableTunnelOptimizations = tc.tunnel;
    c.DisableAutoGamingMode = tc.gaming;
    Built b = build(completeConfig(c));
    // The trace prints the three switches as digits, for example 110.
    SCOPED_TRACE(testing::Message() << tc.datagrams << tc.tunnel << tc.gaming);
    EXPECT_EQ(b.window, tc.window);
    EXPECT_EQ(b.ackAlarmAfterOnePacket, tc.alarm);
    EXPECT_EQ(b.secondPacketAckedAtOnce, tc.second);
  }
}

}  // namespace
}  // namespace lk::quictune
