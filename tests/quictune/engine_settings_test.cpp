/*
 * Checks fillEngineSettingsFrom, which validates a Config, clamps its out-of-range values,
 * completes it with defaults and writes them into quic::Settings. It returns an error object that
 * is false on success and has a message on failure. The tests cover clamping, refusal of an
 * unknown version with Settings left untouched, and the full default set, including the factories
 * for the send algorithm and the ack tracker.
 */
#include "quictune/engine_settings.h"

#include <gtest/gtest.h>

#include "quic/rtt_stats.h"

namespace lk::quictune {
namespace {

using namespace std::chrono_literals;

// The running path (a connection manager's) checks the caller's record before
// it completes it: out-of-range values reach the engine clamped, and a version
// this layer does not speak is refused before anything is filled in.
TEST(EngineSettings, TheCallersRecordIsCheckedBeforeCompletion) {
  Config c;
  c.InitialPacketSize = 1500;
  c.MaxIncomingStreams = INT64_MAX;
  c.MaxConnectionReceiveWindow = UINT64_MAX;
  quic::Settings s;
  ASSERT_FALSE(fillEngineSettingsFrom(c, s));
  // 1500 is above the largest accepted packet size, 1452; further down, 1100 is below the
  // smallest, 1200.
  EXPECT_EQ(s.initialPacketSize, 1452);
  // The stream count clamps to 2^60 and the connection receive window to 2^62 - 1.
  EXPECT_EQ(s.maxIncomingStreams, std::int64_t{1} << 60);
  EXPECT_EQ(s.maxConnectionReceiveWindow, (std::uint64_t{1} << 62) - 1);
  c.InitialPacketSize = 1100;
  ASSERT_FALSE(fillEngineSettingsFrom(c, s));
  EXPECT_EQ(s.initialPacketSize, 1200);

  Config other = defaultQuicConfig().Clone();
  other.Versions = {Version1, 0xff00001d};
  quic::Settings untouched;
  untouched.maxIdleTimeout = 7s;
  // One unsupported version in the list fails the whole call before anything is written:
  // maxIdleTimeout keeps its 7 s and no send algorithm is set.
  EXPECT_EQ(fillEngineSettingsFrom(other, untouched).message(), "invalid QUIC version: 0xff00001d");
  EXPECT_EQ(untouched.maxIdleTimeout, 7s);
  EXPECT_FALSE(untouched.sendAlgorithm);
}

TEST(EngineSettings, CarryTheCompletedDefault) {
  Config c = defaultQuicConfig().Clone();
  bool asked = false;
  c.AllowConnectionWindowIncrease = [&asked](quic::Connection&, std::uint64_t) { return asked = true; };
  quic::Settings s;
  s.tls.alpn = {"libp2p"};
  ASSERT_FALSE(fillEngineSettingsFrom(c, s));
  EXPECT_EQ(s.versions, std::vector<std::uint32_t>{quic::kVersion1});
  EXPECT_EQ(s.handshakeIdleTimeout, 5s);
  EXPECT_EQ(s.maxIdleTimeout, 60s);
  EXPECT_EQ(s.keepAlivePeriod, 15s);
  EXPECT_EQ(s.initialStreamReceiveWindow, 16u << 20);
  EXPECT_EQ(s.maxStreamReceiveWindow, 64u << 20);
  EXPECT_EQ(s.initialConnectionReceiveWindow, 32u << 20);
  EXPECT_EQ(s.maxConnectionReceiveWindow, 128u << 20);
  EXPECT_EQ(s.maxIncomingStreams, 1000);
  EXPECT_EQ(s.maxIncomingUniStreams, 1000);
  EXPECT_EQ(s.initialPacketSize, 1280);
  EXPECT_FALSE(s.disablePathMtuDiscovery);
  EXPECT_TRUE(s.enableDatagrams);
  EXPECT_TRUE(s.enableTunnelOptimizations);
  EXPECT_EQ(s.tls.alpn, std::vector<std::string>{"libp2p"});  // left alone
  ASSERT_TRUE(s.allowConnectionWindowIncrease);
  ASSERT_TRUE(s.sendAlgorithm);
  ASSERT_TRUE(s.ackTracker);

  // What the engine builds from them for a connection.
  quic::RttStats rtt;
  quic::RecoveryParams p;
  p.rtt = &rtt;
  p.initialPacketSize = s.initialPacketSize;
  p.enableDatagrams = s.enableDatagrams;
  p.enableTunnelOptimizations = s.enableTunnelOptimizations;
  // The default turns tuning on, so the factory's controller starts at 384 × 1280 bytes.
  EXPECT_EQ(s.sendAlgorithm(p)->GetCongestionWindow(), 491'520);
  EXPECT_NE(s.ackTracker(p), nullptr);
}

}  // namespace
}  // namespace lk::quictune
