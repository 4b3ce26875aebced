// Counts heap allocations made on the per-packet paths of the controller and
// the acknowledgement tracker: there must be none once a connection is built.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "quic/rtt_stats.h"
#include "quictune/recovery.h"

namespace {
// Counts every call to the global operator new, including array allocations routed to it below.
std::atomic<long> gAllocations{0};
}

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request still asks malloc for one byte, so new returns a non-null pointer; a
  // failed malloc throws as operator new must.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// Every delete frees with free, matching the malloc above; the sized forms are replaced too, so
// each form of delete releases memory from that malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace lk::quictune {
namespace {

using namespace std::chrono_literals;

TEST(Allocation, SendAndAcknowledgementPathsDoNotAllocate) {
  quic::RttStats rtt;
  int stateChanges = 0;
  quic::RecoveryParams p;
  p.rtt = &rtt;
  p.enableDatagrams = true;
  p.enableTunnelOptimizations = true;
  p.congestionStateChanged = [&stateChanges](quic::CongestionState) { stateChanges++; };
  long atStart = gAllocations.load();
  auto sender = newSendAlgorithm(p);
  auto tracker = newAckTracker(p);
  // Building the sender and tracker must allocate; if the counter did not move, the replacement is
  // not in use and a zero count below would prove nothing.
  ASSERT_GT(gAllocations.load(), atStart);  // the counter sees this program's allocations
  quic::Time now = quic::Time{} + 1000s;

  // Only allocations after this point, once both objects are built, count.
  long before = gAllocations.load();
  quic::ByteCount inFlight = 0;
  for (quic::PacketNumber pn = 0; pn < 20000; pn++) {
    now += 10us;
    (void)sender->TimeUntilSend(inFlight);
    (void)sender->HasPacingBudget(now);
    (void)sender->CanSend(inFlight);
    sender->OnPacketSent(now, inFlight, pn, 1280, true);
    inFlight += 1280;
    if (pn % 3 == 0) {
      rtt.UpdateRTT(std::chrono::milliseconds(10 + pn % 7), 1ms);
      sender->MaybeExitSlowStart();
      sender->OnPacketAcked(pn, 1280, inFlight, now);
      inFlight -= 1280;
    }
    if (pn % 500 == 499) sender->OnCongestionEvent(pn, 1280, inFlight);

    // Receive side: mostly in order, with gaps filled later and many ranges.
    quic::PacketNumber rpn = pn % 5 == 4 ? pn - 2 : (pn % 5 == 2 ? pn + 2 : pn);
    tracker->ReceivedPacket(rpn, pn % 11 == 0 ? quic::Ecn::Ce : quic::Ecn::Ect0, now, pn % 4 != 0);
    (void)tracker->IsPotentiallyDuplicate(rpn);
    (void)tracker->GetAlarmTimeout();
    (void)tracker->GetAckFrame(now, pn % 2 == 0);
    if (pn % 1000 == 0) tracker->IgnoreBelow(pn / 2);
  }
  // More ranges than the tracker keeps.
  for (quic::PacketNumber pn = 30000; pn < 31000; pn += 2) {
    tracker->ReceivedPacket(pn, quic::Ecn::NotEct, now, true);
    (void)tracker->GetAckFrame(now, false);
  }
  sender->SetMaxDatagramSize(1452);
  EXPECT_EQ(gAllocations.load() - before, 0);
  EXPECT_GT(stateChanges, 0);
}

}  // namespace
}  // namespace lk::quictune
