// The engine with the system's settings and tuned modules plugged in.
#include <gtest/gtest.h>

#include "loopback.h"
#include "quictune/config.h"
#include "quictune/engine_settings.h"

using namespace lk::quic;
using namespace lk::quic::testing;

namespace {
void Tune(Settings& s, bool datagrams) {
  auto c = lk::quictune::defaultQuicConfig().Clone();
  c.EnableDatagrams = datagrams;
  lk::quictune::fillEngineSettings(lk::quictune::completeConfig(c), s);
}
}  // namespace

TEST(Tuned, PeersSeeTheSystemsParametersAndStartWithTheFloorWindow) {
  Pair p;
  Tune(p.serverSettings, true);
  Tune(p.clientSettings, true);
  ASSERT_TRUE(p.Connect());
  for (const auto& c : {p.cc, p.sc}) {
    auto tp = c->PeerParams();
    EXPECT_EQ(tp.initialMaxStreamsBidi, 1000u);
    EXPECT_EQ(tp.initialMaxStreamsUni, 1000u);
    EXPECT_EQ(tp.initialMaxData, 33554432u);
    EXPECT_EQ(tp.maxIdleTimeoutMs, 60000u);
    EXPECT_EQ(tp.maxAckDelayMs, 26u);
    EXPECT_EQ(tp.maxDatagramFrameSize.value_or(0), 16383u);
    // 384 packets may be in flight before the first acknowledgement: 491,520
    // bytes at 1280, or 384 of the larger size once path MTU probing has raised it.
    auto st = c->GetStats();
    EXPECT_EQ(st.congestionWindow, static_cast<lk::quic::ByteCount>(384 * st.packetSize));
    EXPECT_GE(st.congestionWindow, 491520);
  }
}

TEST(Tuned, TunnelSwitchWithoutDatagramsKeepsTheStandardWindow) {
  Pair p;
  Tune(p.serverSettings, false);
  Tune(p.clientSettings, false);
  ASSERT_TRUE(p.Connect());
  EXPECT_EQ(p.cc->GetStats().congestionWindow, 40960);
  EXPECT_FALSE(p.cc->PeerParams().maxDatagramFrameSize.has_value());
}
