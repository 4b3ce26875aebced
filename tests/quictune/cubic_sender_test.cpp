/*
 * Drives the controller from newSendAlgorithm through a Harness that sends 1280-byte packets,
 * acknowledges them and reports losses on a fixed clock, then checks the window, floor, slow-start
 * threshold, state callbacks, HybridSlowStart and the pacer. Tuned settings start and floor the
 * window at 384 packets; untuned or migrated ones start at 32 and floor at 2. Each Harness owns
 * the RttStats that the controller reads through RecoveryParams, so changes to h.rtt reach it.
 * Because algo is declared after rtt, it is destroyed first. Members that SendAlgorithm lacks are
 * reached through the cubicSender downcast.
 */
#include "quictune/cubic_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "quictune/debug_lines.h"
#include "quictune/recovery.h"

namespace lk::quictune {
namespace {

using namespace std::chrono_literals;
constexpr quic::ByteCount kPacket = 1280;
// Keeps the clock well clear of the zero Time{}, which TimeUntilSend returns to mean there is no
// wait.
const quic::Time kT0 = quic::Time{} + 1000s;

struct Harness {
  quic::RttStats rtt;
  // Every CongestionState the controller reports, in order; the tracer test compares the whole
  // list.
  std::vector<quic::CongestionState> states;
  std::unique_ptr<quic::SendAlgorithm> algo;
  // Numbers only rise, so a packet sent later always has a higher number than any packet already
  // reported lost.
  quic::PacketNumber nextPn = 1;
  quic::Time now = kT0;

  // tuned switches on both datagrams and tunnel optimizations. migrated marks a controller rebuilt
  // after a path migration, which the first test shows drops the tuned start and floor.
  explicit Harness(bool tuned, bool migrated = false) {
    quic::RecoveryParams p;
    p.rtt = &rtt;
    p.initialPacketSize = kPacket;
    p.enableDatagrams = tuned;
    p.enableTunnelOptimizations = tuned;
    p.isPathMigrationReset = migrated;
    // The callback captures this, so a Harness must stay where it was built.
    p.congestionStateChanged = [this](quic::CongestionState s) { states.push_back(s); };
    algo = newSendAlgorithm(p);
  }
  cubicSender& s() { return static_cast<cubicSender&>(*algo); }
  quic::PacketNumber send() {
    quic::PacketNumber pn = nextPn++;
    algo->OnPacketSent(now, 0, pn, kPacket, true);
    return pn;
  }
  // Acknowledges pn while the window is fully used (growth allowed).
  void ackLimited(quic::PacketNumber pn) { algo->OnPacketAcked(pn, kPacket, algo->GetCongestionWindow(), now); }
  // Grows the window in slow start until it holds `packets` packets.
  void growTo(quic::ByteCount packets) {
    while (algo->GetCongestionWindow() < packets * kPacket) ackLimited(send());
  }
};

TEST(CubicSender, InitialWindowAndFloorDependOnTuning) {
  struct Case {
    bool tuned, migrated;
    quic::ByteCount window, floor;
  };
  // 491,520 bytes is 384 × 1280, 40,960 is 32 packets and 2,560 is 2 packets. A migration reset
  // undoes the tuned values even with tuning on.
  for (Case tc : {Case{true, false, 491'520, 491'520}, Case{false, false, 40'960, 2'560},
                  Case{true, true, 40'960, 2'560}}) {
    DebugLines log;
    Harness h(tc.tuned, tc.migrated);
    // The debug line appears only when the tuned start is used.
    EXPECT_EQ(log.has("enabled tunnel optimizations for datagram traffic"), tc.window == 491'520);
    SCOPED_TRACE(testing::Message() << "tuned " << tc.tuned << " migrated " << tc.migrated);
    EXPECT_EQ(h.algo->GetCongestionWindow(), tc.window);
    EXPECT_EQ(h.s().MinCongestionWindow(), tc.floor);
    // CanSend takes the bytes in flight: one byte below the window still allows sending, a full
    // window does not.
    EXPECT_TRUE(h.algo->CanSend(tc.window - 1));
    EXPECT_FALSE(h.algo->CanSend(tc.window));
    EXPECT_TRUE(h.algo->InSlowStart());
    EXPECT_FALSE(h.algo->InRecovery());
    // The ceiling is 10,000 packets whatever the tuning.
    EXPECT_EQ(h.s().MaxCongestionWindow(), 10000 * kPacket);
  }
}

TEST(CubicSender, LossRoundsCutToSevenTenthsButNotBelowTheTunnelFloor) {
  Harness h(true);
  // Slow start adds one packet per fully used acknowledgement until the window reaches 600
  // packets.
  h.growTo(600);
  ASSERT_EQ(h.algo->GetCongestionWindow(), 600 * kPacket);
  quic::PacketNumber before = h.send();
  quic::PacketNumber lost = h.send();
  // A loss of a packet sent after the window grew cuts it once: 600 × 0.7 = 420 packets, and the
  // threshold follows.
  h.algo->OnCongestionEvent(lost, kPacket, 0);
  EXPECT_EQ(h.algo->GetCongestionWindow(), 420 * kPacket);
  EXPECT_EQ(h.s().SlowStartThreshold(), 420 * kPacket);
  EXPECT_FALSE(h.algo->InSlowStart());

  // A packet sent before the cut belongs to the round already answered.
  h.algo->OnCongestionEvent(before, kPacket, 0);
  EXPECT_EQ(h.algo->GetCongestionWindow(), 420 * kPacket);

  // Acknowledging a packet from before the cut: still in recovery, no growth.
  h.ackLimited(before);
  EXPECT_TRUE(h.algo->InRecovery());
  EXPECT_EQ(h.algo->GetCongestionWindow(), 420 * kPacket);

  // A later round: 420 -> 384 packets, not 294.
  quic::PacketNumber later = h.send();
  h.algo->OnCongestionEvent(later, kPacket, 0);
  EXPECT_EQ(h.algo->GetCongestionWindow(), 384 * kPacket);
  // Five more rounds, each lost packet sent after the previous cut, cannot go below the floor: 384
  // × 1280 = 491,520 bytes.
  for (int i = 0; i < 5; i++) h.algo->OnCongestionEvent(h.send(), kPacket, 0);
  EXPECT_EQ(h.algo->GetCongestionWindow(), 491'520);
}

TEST(CubicSender, UntunedAndMigratedFloorIsTwoPackets) {
  for (bool migrated : {false, true}) {
    Harness h(migrated, migrated);  // migrated: tuned switches, fresh controller without the step
    // Each loss is sent after the previous cut, so each starts a new round. 32 × 0.7^20 is well
    // under one packet, so the window rests on the 2,560-byte floor.
    for (int i = 0; i < 20; i++) h.algo->OnCongestionEvent(h.send(), kPacket, 0);
    EXPECT_EQ(h.algo->GetCongestionWindow(), 2 * kPacket);
    h.algo->OnCongestionEvent(h.send(), kPacket, 0);
    EXPECT_EQ(h.algo->GetCongestionWindow(), 2 * kPacket);
  }
}

TEST(CubicSender, RenoAvoidanceGrowsOnePacketPerWindow) {
  Harness h(false);
  h.algo->OnCongestionEvent(h.send(), kPacket, 0);  // 32 -> 22 packets (28,672 bytes)
  // 40,960 × 0.7 = 28,672 bytes exactly, which is 22.4 packets.
  ASSERT_EQ(h.algo->GetCongestionWindow(), 28'672);
  quic::ByteCount w = h.algo->GetCongestionWindow();
  // Twenty-one fully used acknowledgements fall short of the 22 this window needs, so it holds.
  for (int i = 0; i < 21; i++) h.ackLimited(h.send());
  EXPECT_EQ(h.algo->GetCongestionWindow(), w);
  h.ackLimited(h.send());  // the 22nd acknowledgement (window / packet size = 22)
  EXPECT_EQ(h.algo->GetCongestionWindow(), w + kPacket);
  EXPECT_FALSE(h.algo->InRecovery());
}

TEST(CubicSender, ApplicationLimitedSenderDoesNotGrow) {
  struct Case {
    const char* name;
    quic::ByteCount priorInFlight;  // for a window of 32 packets in slow start
    bool grows;
  };
  // In slow start, growth needs more than half the window in flight: 17 of 32 packets grows,
  // exactly 16 does not.
  for (Case tc : {Case{"full", 32 * kPacket, true}, Case{"over half", 17 * kPacket, true},
                  Case{"half", 16 * kPacket, false}, Case{"idle", 0, false}}) {
    Harness h(false);
    h.algo->OnPacketAcked(h.send(), kPacket, tc.priorInFlight, h.now);
    EXPECT_EQ(h.algo->GetCongestionWindow(), 32 * kPacket + (tc.grows ? kPacket : 0)) << tc.name;
  }
  // In congestion avoidance: limited only within 3 packets of the window.
  Harness h(false);
  h.algo->OnCongestionEvent(h.send(), kPacket, 0);
  quic::ByteCount w = h.algo->GetCongestionWindow();
  // Within 3 packets of the window counts as fully used, so 22 acknowledgements add one packet, as
  // in the Reno test.
  for (int i = 0; i < 22; i++) h.algo->OnPacketAcked(h.send(), kPacket, w - 3 * kPacket, h.now);
  EXPECT_EQ(h.algo->GetCongestionWindow(), w + kPacket);
  // Four packets short is application limited, so even 40 acknowledgements add nothing.
  for (int i = 0; i < 40; i++) h.algo->OnPacketAcked(h.send(), kPacket, w - 4 * kPacket, h.now);
  EXPECT_EQ(h.algo->GetCongestionWindow(), w + kPacket);
}

TEST(CubicSender, TracerHearsEachStateChangeOnce) {
  Harness h(false);
  h.ackLimited(h.send());
  h.ackLimited(h.send());  // slow start: no change
  // Nothing in flight marks the sender application limited; the repeat on the next line is not
  // reported again.
  h.algo->OnPacketAcked(h.send(), kPacket, 0, h.now);
  h.algo->OnPacketAcked(h.send(), kPacket, 0, h.now);
  // A fully used acknowledgement returns the sender to slow start.
  h.ackLimited(h.send());
  h.algo->OnCongestionEvent(h.send(), kPacket, 0);
  // Acknowledging a packet sent after the cut ends recovery and gives congestion avoidance; the
  // next acknowledgement reports nothing.
  h.ackLimited(h.send());
  h.ackLimited(h.send());
  using S = quic::CongestionState;
  EXPECT_EQ(h.states, (std::vector<S>{S::ApplicationLimited, S::SlowStart, S::Recovery, S::CongestionAvoidance}));
}

TEST(CubicSender, LargerPacketsMoveAWindowAtTheFloor) {
  Harness atFloor(true);
  atFloor.algo->SetMaxDatagramSize(1452);
  // A window at the tuned floor is counted in packets, so it follows the size: 384 × 1452 =
  // 557,568 bytes.
  EXPECT_EQ(atFloor.algo->GetCongestionWindow(), 557'568);
  EXPECT_EQ(atFloor.s().MaxCongestionWindow(), 10000 * 1452);
  EXPECT_EQ(atFloor.s().MaxDatagramSize(), 1452);
  atFloor.algo->SetMaxDatagramSize(1452);  // same size: nothing changes
  EXPECT_EQ(atFloor.algo->GetCongestionWindow(), 557'568);

  Harness above(true);
  // One acknowledgement lifts the window to 385 packets, off the floor, so the size change leaves
  // its bytes alone.
  above.ackLimited(above.send());
  ASSERT_EQ(above.algo->GetCongestionWindow(), 385 * kPacket);
  above.algo->SetMaxDatagramSize(1452);
  EXPECT_EQ(above.algo->GetCongestionWindow(), 385 * kPacket);
  // Growth steps follow the new size.
  above.algo->OnPacketAcked(above.send(), 1452, above.algo->GetCongestionWindow(), above.now);
  EXPECT_EQ(above.algo->GetCongestionWindow(), 385 * kPacket + 1452);
}

TEST(CubicSenderDeathTest, SmallerPacketSizeIsAProgrammingError) {
  Harness h(true);
  // Only growing sizes are accepted; a smaller one ends the process with this message.
  EXPECT_DEATH(h.algo->SetMaxDatagramSize(1200), "congestion BUG: decreased max datagram size from 1280 to 1200");
}

TEST(CubicSender, WindowStopsGrowingAtTenThousandPackets) {
  Harness h(true);
  // At the 10,000-packet ceiling, a further fully used acknowledgement adds nothing.
  h.growTo(10000);
  h.ackLimited(h.send());
  EXPECT_EQ(h.algo->GetCongestionWindow(), 10000 * kPacket);
}

TEST(HybridSlowStart, DelayThresholdIsHeldBetween4And16Ms) {
  // The threshold is the minimum RTT divided by 8, clamped to 4..16 ms: 20/8 = 2.5 → 4, 64/8 = 8,
  // 200/8 = 25 → 16.
  EXPECT_EQ(HybridSlowStart::DelayThreshold(20ms), 4ms);
  EXPECT_EQ(HybridSlowStart::DelayThreshold(64ms), 8ms);
  EXPECT_EQ(HybridSlowStart::DelayThreshold(200ms), 16ms);
}

TEST(HybridSlowStart, LeavesSlowStartWhenTheRoundTripGrows) {
  struct Case {
    quic::Duration minRTT, latest;
    bool exits;
  };
  // 23 ms exceeds 20 + 2.5 but not 20 + 4; 217 ms exceeds 200 + 16 but not 200 + 25.
  for (Case tc : {Case{20ms, 23ms, false}, Case{20ms, 24500us, true}, Case{200ms, 215ms, false},
                  Case{200ms, 217ms, true}}) {
    Harness h(true);
    h.rtt.SetInitial(tc.minRTT);
    // SetInitial seeds the minimum; one larger sample leaves it unchanged, as the next two asserts
    // check.
    h.rtt.UpdateRTT(tc.latest, quic::Duration{0});
    ASSERT_EQ(h.rtt.MinRTT(), tc.minRTT);
    ASSERT_EQ(h.rtt.LatestRTT(), tc.latest);
    h.send();
    for (int i = 0; i < 7; i++) h.algo->MaybeExitSlowStart();
    EXPECT_TRUE(h.algo->InSlowStart());  // needs 8 samples
    h.algo->MaybeExitSlowStart();
    EXPECT_EQ(!h.algo->InSlowStart(), tc.exits) << tc.minRTT.count() << " " << tc.latest.count();
    if (tc.exits) {
      // On exit the threshold becomes the current window, the tuned start of 384 packets.
      EXPECT_EQ(h.s().SlowStartThreshold(), 384 * kPacket);
    }
  }
}

TEST(HybridSlowStart, RoundEndsWhenAPacketAfterItIsAcked) {
  Harness h(false);
  h.rtt.SetInitial(20ms);
  quic::PacketNumber first = h.send();
  quic::PacketNumber last = h.send();
  h.algo->MaybeExitSlowStart();  // starts a round ending at `last`
  EXPECT_TRUE(h.s().HybridSlowStartState().Started());
  h.ackLimited(first);
  h.ackLimited(last);
  EXPECT_TRUE(h.s().HybridSlowStartState().Started());
  // Only an acknowledgement of a packet numbered above the round's end finishes the round;
  // acknowledging last itself did not.
  h.ackLimited(h.send());
  EXPECT_FALSE(h.s().HybridSlowStartState().Started());
}

TEST(CubicSender, BandwidthEstimate) {
  Harness h(true);
  // With no RTT sample there is nothing to divide by, so the estimate is unbounded.
  EXPECT_EQ(h.s().BandwidthEstimate(), kInfiniteBandwidth);
  h.rtt.SetInitial(10ms);
  EXPECT_EQ(h.s().BandwidthEstimate(), 393'216'000u);  // 491,520 × 8 / 10 ms
  // Asked again after the window or the round trip moved: the new figure.
  h.growTo(400);
  // With a smoothed RTT of 10 ms, the bits per second come to the window × 8 × 100.
  EXPECT_EQ(h.s().BandwidthEstimate(), h.algo->GetCongestionWindow() * 8 * 100);
  quic::ByteCount cwnd = h.algo->GetCongestionWindow();
  h.rtt.UpdateRTT(20ms, quic::Duration{0});
  // The estimate is recomputed from the changed smoothed RTT, not kept from the earlier call.
  EXPECT_EQ(h.s().BandwidthEstimate(), cwnd * 8'000'000'000 / static_cast<std::uint64_t>(h.rtt.SmoothedRTT().count()));
}

TEST(Pacer, DoesNotHoldBackBeforeTheFirstRttSample) {
  Harness h(true);
  // A thousand sends, far past any burst, still leave budget, because pacing waits for a first
  // RTT.
  for (int i = 0; i < 1000; i++) h.send();
  EXPECT_TRUE(h.algo->HasPacingBudget(h.now));
  EXPECT_EQ(h.algo->TimeUntilSend(0), quic::Time{});
}

TEST(Pacer, BudgetAndNextSendTime) {
  // 32 packets over 1 s: rate 1.25 × 40,960 = 51,200 bytes/s; burst 10 packets.
  Harness h(false);
  h.rtt.SetInitial(1s);
  const pacer& p = h.s().Pacer();
  EXPECT_EQ(p.maxBurstSize(), 10 * kPacket);
  EXPECT_EQ(p.Budget(h.now), 10 * kPacket);
  // Nine of the ten burst packets leave one packet of budget.
  for (int i = 0; i < 9; i++) h.send();
  EXPECT_EQ(p.Budget(h.now), kPacket);
  EXPECT_EQ(h.algo->TimeUntilSend(0), quic::Time{});
  h.send();
  EXPECT_EQ(p.Budget(h.now), 0);
  // 1280 bytes at 51,200 bytes/s: 25 ms.
  EXPECT_EQ(h.algo->TimeUntilSend(0), h.now + 25ms);
  EXPECT_FALSE(h.algo->HasPacingBudget(h.now + 24ms));
  // 24 ms at 51,200 bytes/s earns 1,228.8 bytes, truncated to 1,228.
  EXPECT_EQ(p.Budget(h.now + 24ms), 1228);
  EXPECT_TRUE(h.algo->HasPacingBudget(h.now + 25ms));
  EXPECT_EQ(p.Budget(h.now + 10s), 10 * kPacket);  // capped at the burst
  EXPECT_EQ(p.Budget(h.now - 1s), 0);              // a clock step back adds nothing

  // A packet larger than the budget leaves it at 0; the wait is for a whole packet.
  h.now += 10ms;
  // 10 ms earned 512 bytes. A 1280-byte packet spends it all and the budget stops at 0 instead of
  // going negative, so the wait is again a full 25 ms.
  h.send();
  EXPECT_EQ(p.Budget(h.now), 0);
  EXPECT_EQ(h.algo->TimeUntilSend(0), h.now + 25ms);
  // A partial budget shortens the wait: 768 bytes left to earn take 15 ms.
  h.now += 10ms;
  h.algo->OnPacketSent(h.now, 0, h.nextPn++, 0, false);  // records 512 bytes of budget
  EXPECT_EQ(p.Budget(h.now), 512);
  // 768 / 51,200 bytes/s = 15 ms.
  EXPECT_EQ(h.algo->TimeUntilSend(0), h.now + 15ms);
}

TEST(Pacer, WaitIsAtLeastOneMillisecondAndBurstFollowsRate) {
  // 384 packets over 10 ms: rate 61,440,000 bytes/s; burst = 2 ms of it.
  Harness h(true);
  h.rtt.SetInitial(10ms);
  const pacer& p = h.s().Pacer();
  // 491,520 / 0.01 s × 1.25 = 61,440,000 bytes/s. Two milliseconds of that is 122,880 bytes, more
  // than the 10 packets the slower pacer used.
  EXPECT_EQ(p.maxBurstSize(), 122'880);
  while (p.Budget(h.now) >= kPacket) h.send();
  EXPECT_FALSE(h.algo->HasPacingBudget(h.now));
  EXPECT_EQ(h.algo->TimeUntilSend(0), h.now + 1ms);  // 20.8 µs raised to 1 ms
}

}  // namespace
}  // namespace lk::quictune
