#include "quictune/engine_settings.h"

#include <gtest/gtest.h>

#include "quic/rtt_stats.h"

namespace lk::quictune {
namespace {

using namespace std::chrono_literals;

TEST(EngineSettings, CarryTheCompletedDefault) {
  Config c = defaultQuicConfig().Clone();
  bool asked = false;
  c.AllowConnectionWindowIncrease = [&asked](quic::Connection&, std::uint64_t) { return asked = true; };
  ASSERT_FALSE(checkConfig(c));
  quic::Settings s;
  s.tls.alpn = {"libp2p"};
  fillEngineSettings(completeConfig(c), s);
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
  EXPECT_EQ(s.sendAlgorithm(p)->GetCongestionWindow(), 491'520);
  EXPECT_NE(s.ackTracker(p), nullptr);
}

}  // namespace
}  // namespace lk::quictune
