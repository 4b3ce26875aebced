/*
 * Exercises appDataReceivedPacketTracker and receivedPacketHistory: which received packets make an
 * ACK leave at once, when the alarm releases a held one, and which ranges and ECN counts the frame
 * carries. GetAckFrame with true returns a frame only when one is due; with false it also returns
 * one when anything arrived since the last frame. Tuned trackers wait for 4 packets or 50 ms,
 * untuned ones for 2 packets or 25 ms. The first packet, a new gap, a filled gap and ECN-CE skip
 * the wait.
 */
#include "quictune/received_packet_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quictune/debug_lines.h"

namespace lk::quictune {
namespace {

using namespace std::chrono_literals;
using quic::AckRange;
using quic::Ecn;
// Times before kT0, such as kT0 - 1s, stay above the zero Time that marks an unset alarm.
const quic::Time kT0 = quic::Time{} + 1000s;

// EnableDatagramOptimization switches to the tuned thresholds and is called before any packet
// arrives.
std::unique_ptr<appDataReceivedPacketTracker> newTracker(bool tuned) {
  auto t = std::make_unique<appDataReceivedPacketTracker>();
  if (tuned) t->EnableDatagramOptimization();
  return t;
}

// Receives pn at time t (ack-eliciting, not ECN marked) and says whether an
// acknowledgement-only packet would leave at once.
bool recvAndCheck(quic::AckTracker& t, quic::PacketNumber pn, quic::Time at, Ecn ecn = Ecn::NotEct) {
  EXPECT_TRUE(t.ReceivedPacket(pn, ecn, at, true));
  // Passing true asks only for an ACK that must go now, so a non-null frame means an immediate
  // ACK.
  return t.GetAckFrame(at, true) != nullptr;
}

// Ranges as (smallest, largest) pairs, highest first.
using Ranges = std::vector<std::pair<quic::PacketNumber, quic::PacketNumber>>;
Ranges ranges(const std::vector<AckRange>& rs) {
  Ranges out;
  for (const AckRange& r : rs) out.emplace_back(r.smallest, r.largest);
  return out;
}
// A null frame reads as no ranges, so it compares equal to Ranges{}.
Ranges ranges(const quic::AckFrame* f) { return f ? ranges(f->ranges) : Ranges{}; }

TEST(AckTracker, FirstAckElicitingPacketIsAcknowledgedAtOnce) {
  for (bool tuned : {false, true}) {
    DebugLines log;
    auto t = newTracker(tuned);
    EXPECT_TRUE(recvAndCheck(*t, 0, kT0));
    EXPECT_TRUE(log.has("\tQueueing ACK because the first packet should be acknowledged."));
  }
}

TEST(AckTracker, TunedAcknowledgesThreeSpreadPacketsOnceAfter50Ms) {
  DebugLines log;
  auto t = newTracker(true);
  // Packet 0 is acknowledged at once as the first, so counting restarts at packet 1.
  ASSERT_TRUE(recvAndCheck(*t, 0, kT0 - 1s));
  EXPECT_FALSE(recvAndCheck(*t, 1, kT0));
  EXPECT_FALSE(recvAndCheck(*t, 2, kT0 + 30ms));
  EXPECT_FALSE(recvAndCheck(*t, 3, kT0 + 60ms));
  EXPECT_TRUE(log.has("\tSetting ACK timer to max ack delay: 50ms"));
  // Each packet moves the alarm to its arrival plus 50 ms: 60 + 50 = 110 ms after kT0.
  EXPECT_EQ(t->GetAlarmTimeout(), kT0 + 110ms);  // slid with each packet
  for (auto at : {kT0 + 60ms, kT0 + 80ms, kT0 + 109ms}) EXPECT_EQ(t->GetAckFrame(at, true), nullptr);
  const quic::AckFrame* f = t->GetAckFrame(kT0 + 110ms, true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ranges(f), (Ranges{{0, 3}}));
  // The delay is measured from the arrival of the largest packet, at 60 ms.
  EXPECT_EQ(f->delay, 50ms);
  EXPECT_TRUE(log.has("Sending ACK because the ACK timer expired."));
  EXPECT_EQ(t->GetAlarmTimeout(), quic::Time{});
  EXPECT_EQ(t->GetAckFrame(kT0 + 200ms, true), nullptr);  // once
}

TEST(AckTracker, TunedFourthPacketIsAcknowledgedAtOnce) {
  DebugLines log;
  auto t = newTracker(true);
  ASSERT_TRUE(recvAndCheck(*t, 0, kT0 - 1s));
  EXPECT_FALSE(recvAndCheck(*t, 1, kT0));
  EXPECT_FALSE(recvAndCheck(*t, 2, kT0 + 30ms));
  EXPECT_FALSE(recvAndCheck(*t, 3, kT0 + 60ms));
  // Packet 4 is the fourth since the ACK of packet 0, which meets the tuned threshold: the alarm
  // is cleared and the ACK goes with zero delay.
  ASSERT_TRUE(t->ReceivedPacket(4, Ecn::NotEct, kT0 + 70ms, true));
  EXPECT_EQ(t->GetAlarmTimeout(), quic::Time{});
  const quic::AckFrame* f = t->GetAckFrame(kT0 + 70ms, true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ranges(f), (Ranges{{0, 4}}));
  EXPECT_EQ(f->delay, 0ms);
  EXPECT_TRUE(log.has("\tQueueing ACK because 4 packets were received after the last ACK (using threshold: 4)."));
}

TEST(AckTracker, UntunedAcknowledgesEverySecondPacketOrAfter25Ms) {
  DebugLines log;
  auto t = newTracker(false);
  ASSERT_TRUE(recvAndCheck(*t, 0, kT0 - 1s));
  EXPECT_FALSE(recvAndCheck(*t, 1, kT0));
  EXPECT_TRUE(recvAndCheck(*t, 2, kT0 + 1ms));
  EXPECT_TRUE(log.has("\tQueueing ACK because 2 packets were received after the last ACK (using threshold: 2)."));

  EXPECT_FALSE(recvAndCheck(*t, 3, kT0 + 10ms));
  // Packet 3 is the first after the ACK sent for packet 2. It arrived at 10 ms, so its 25 ms alarm
  // falls at 35 ms.
  EXPECT_EQ(t->GetAlarmTimeout(), kT0 + 35ms);
  EXPECT_EQ(t->GetAckFrame(kT0 + 34ms, true), nullptr);
  const quic::AckFrame* f = t->GetAckFrame(kT0 + 35ms, true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->delay, 25ms);
}

TEST(AckTracker, GapsAreAcknowledgedAtOnce) {
  DebugLines log;
  auto t = newTracker(true);
  quic::Time at = kT0;
  // The false call below takes the ACK for packets 0 to 8, so the gap checks start clean.
  for (quic::PacketNumber pn = 0; pn <= 8; pn++) t->ReceivedPacket(pn, Ecn::NotEct, at, true);
  ASSERT_NE(t->GetAckFrame(at, false), nullptr);  // largest acknowledged: 8

  EXPECT_TRUE(recvAndCheck(*t, 10, at += 1ms));  // 9 missing: a new gap
  EXPECT_TRUE(log.has("\tQueuing ACK because there's a new missing packet to report."));
  EXPECT_EQ(ranges(t->GetAckFrame(at, false)), Ranges{});  // already sent above

  const quic::AckFrame* f = nullptr;
  ASSERT_TRUE(t->ReceivedPacket(9, Ecn::NotEct, at += 1ms, true));  // missing before
  f = t->GetAckFrame(at, true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ranges(f), (Ranges{{0, 10}}));
  EXPECT_TRUE(log.has("\tQueueing ACK because packet 9 was missing before."));

  // A packet right after the last acknowledged one is no gap.
  EXPECT_FALSE(recvAndCheck(*t, 11, at += 1ms));
  // Two new packets beyond a gap: the top range is no longer a single packet.
  ASSERT_NE(t->GetAckFrame(at, false), nullptr);
  // After 11, packet 14 leaves 12 and 13 missing, a new gap that is sent at once; 15 only extends
  // 14's range.
  EXPECT_TRUE(recvAndCheck(*t, 14, at += 1ms));
  EXPECT_FALSE(recvAndCheck(*t, 15, at += 1ms));
}

TEST(AckTracker, EcnCeIsAcknowledgedAtOnceAndCounted) {
  DebugLines log;
  auto t = newTracker(true);
  ASSERT_TRUE(recvAndCheck(*t, 0, kT0, Ecn::Ect0));
  EXPECT_FALSE(recvAndCheck(*t, 1, kT0, Ecn::Ect1));
  ASSERT_TRUE(t->ReceivedPacket(2, Ecn::Ce, kT0, true));
  const quic::AckFrame* f = t->GetAckFrame(kT0, true);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(log.has("\tQueuing ACK because the packet was ECN-CE marked."));
  EXPECT_TRUE(f->hasEcn);
  // Each mark is counted per packet; ECT(0) and ECT(1) alone do not hurry the ACK.
  EXPECT_EQ(f->ect0, 1u);
  EXPECT_EQ(f->ect1, 1u);
  EXPECT_EQ(f->ecnce, 1u);
}

TEST(AckTracker, NonAckElicitingPacketsNeverCauseAnAck) {
  auto t = newTracker(true);
  // Even a CE mark does not make a packet that is not ack-eliciting trigger an ACK.
  for (quic::PacketNumber pn = 0; pn < 10; pn++) ASSERT_TRUE(t->ReceivedPacket(pn, Ecn::Ce, kT0, false));
  EXPECT_EQ(t->GetAlarmTimeout(), quic::Time{});
  EXPECT_EQ(t->GetAckFrame(kT0 + 1s, true), nullptr);
  EXPECT_EQ(t->GetAckFrame(kT0 + 1s, false), nullptr);

  // They are still reported in the next ACK that leaves.
  ASSERT_TRUE(recvAndCheck(*t, 10, kT0 + 2s));
  for (quic::PacketNumber pn = 11; pn < 20; pn++) ASSERT_TRUE(t->ReceivedPacket(pn, Ecn::NotEct, kT0 + 3s, false));
  // Packets 11 to 19 enter the history but never make an ACK due.
  EXPECT_EQ(t->GetAckFrame(kT0 + 10s, true), nullptr);
}

TEST(AckTracker, PacketsLeavingAnywayCarryTheNewestAck) {
  auto t = newTracker(true);
  ASSERT_TRUE(recvAndCheck(*t, 0, kT0));
  ASSERT_TRUE(t->ReceivedPacket(1, Ecn::NotEct, kT0 + 5ms, true));
  // Packet 1 only starts the alarm.
  EXPECT_EQ(t->GetAckFrame(kT0 + 6ms, true), nullptr);
  const quic::AckFrame* f = t->GetAckFrame(kT0 + 6ms, false);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ranges(f), (Ranges{{0, 1}}));
  // Packet 1 arrived 1 ms before the frame was built.
  EXPECT_EQ(f->delay, 1ms);
  EXPECT_EQ(t->GetAlarmTimeout(), quic::Time{});
  EXPECT_EQ(t->GetAckFrame(kT0 + 6ms, false), nullptr);  // nothing new since
}

TEST(AckTracker, AckDelayIsNeverNegative) {
  auto t = newTracker(true);
  ASSERT_TRUE(t->ReceivedPacket(0, Ecn::NotEct, kT0, true));
  // A frame built at a time before the packet arrived clamps its delay at 0.
  const quic::AckFrame* f = t->GetAckFrame(kT0 - 5ms, false);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->delay, 0ms);
}

TEST(AckTracker, DuplicatesAndIgnoredPackets) {
  DebugLines log;
  auto t = newTracker(true);
  for (quic::PacketNumber pn : {0, 1, 2, 5, 6}) ASSERT_TRUE(t->ReceivedPacket(pn, Ecn::NotEct, kT0, true));
  // A duplicate returns false and is not recorded again.
  EXPECT_FALSE(t->ReceivedPacket(1, Ecn::NotEct, kT0, true));
  EXPECT_TRUE(t->IsPotentiallyDuplicate(5));
  EXPECT_FALSE(t->IsPotentiallyDuplicate(3));
  // Ranges under 2 are dropped, and any lower number now counts as a possible duplicate.
  t->IgnoreBelow(2);
  EXPECT_TRUE(log.has("\tIgnoring all packets below 2."));
  EXPECT_TRUE(t->IsPotentiallyDuplicate(0));
  EXPECT_FALSE(t->ReceivedPacket(0, Ecn::NotEct, kT0, true));
  const quic::AckFrame* f = t->GetAckFrame(kT0, false);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ranges(f), (Ranges{{5, 6}, {2, 2}}));
  // Below ignoreBelow a packet is not "missing before".
  t->IgnoreBelow(4);
  // 3 is below the new bound of 4, so it is refused instead of counting as a gap being filled.
  EXPECT_FALSE(t->ReceivedPacket(3, Ecn::NotEct, kT0, true));
}

TEST(ReceivedPacketHistory, KeepsDisjointRangesOldestFirst) {
  struct Case {
    const char* name;
    std::vector<quic::PacketNumber> in;
    Ranges highestFirst;
  };
  const Case cases[] = {
      {"in order", {1, 2, 3}, {{1, 3}}},
      {"gap", {1, 2, 5}, {{5, 5}, {1, 2}}},
      {"fills a gap", {1, 3, 2}, {{1, 3}}},
      {"extends a range downwards", {5, 3, 4}, {{3, 5}}},
      {"extends a lower range upwards", {1, 5, 2}, {{5, 5}, {1, 2}}},
      {"new range in the middle", {1, 9, 5}, {{9, 9}, {5, 5}, {1, 1}}},
      {"below everything", {5, 6, 1}, {{5, 6}, {1, 1}}},
      {"duplicates", {1, 1, 3, 3, 2, 2}, {{1, 3}}},
  };
  for (const Case& tc : cases) {
    receivedPacketHistory h;
    for (quic::PacketNumber pn : tc.in) h.ReceivedPacket(pn, nullptr);
    std::vector<AckRange> out;
    // WriteRanges emits the ranges highest first, although the history keeps them oldest first.
    h.WriteRanges(out);
    EXPECT_EQ(ranges(out), tc.highestFirst) << tc.name;
  }
}

TEST(ReceivedPacketHistory, FullHistoryForgetsTheOldestRange) {
  auto t = newTracker(true);
  // 300 single-packet ranges: 0, 2, 4, ...
  for (quic::PacketNumber i = 0; i < 300; i++) ASSERT_TRUE(t->ReceivedPacket(2 * i, Ecn::NotEct, kT0, false));
  ASSERT_TRUE(t->ReceivedPacket(600, Ecn::NotEct, kT0, true));  // joins nothing: range 301
  const quic::AckFrame* f = t->GetAckFrame(kT0, false);
  ASSERT_NE(f, nullptr);
  // As the expected values put it, 301 ranges against 256 tracked drop the 45 oldest, so the
  // lowest range kept starts at 2 × 45 = 90.
  ASSERT_EQ(f->ranges.size(), kMaxTrackedAckRanges);
  EXPECT_EQ(f->ranges.front().largest, 600);
  EXPECT_EQ(f->ranges.back().smallest, 2 * (301 - 256));
  // What was forgotten counts as seen; what is still tracked is filled in.
  EXPECT_FALSE(t->ReceivedPacket(1, Ecn::NotEct, kT0, true));
  EXPECT_TRUE(t->IsPotentiallyDuplicate(3));
  // 581 lies between the tracked ranges 580 and 582, so it is accepted.
  EXPECT_TRUE(t->ReceivedPacket(2 * 290 + 1, Ecn::NotEct, kT0, true));
}

}  // namespace
}  // namespace lk::quictune
