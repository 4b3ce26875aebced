// Per-packet cost of the congestion controller and the 1-RTT acknowledgement
// tracker on the send and acknowledgement paths.
#include <benchmark/benchmark.h>

#include "quic/rtt_stats.h"
#include "quictune/recovery.h"

namespace {

using namespace std::chrono_literals;
using namespace lk;

// Stores a pointer to the caller's RttStats in the params, which is why each benchmark declares
// rtt before, and so outlives, the object built from them.
quic::RecoveryParams tunedParams(const quic::RttStats* rtt) {
  quic::RecoveryParams p;
  p.rtt = rtt;
  p.enableDatagrams = true;
  p.enableTunnelOptimizations = true;
  return p;
}

void BM_OnPacketSent(benchmark::State& state) {
  quic::RttStats rtt;
  rtt.SetInitial(10ms);
  auto s = quictune::newSendAlgorithm(tunedParams(&rtt));
  // Time starts 1000 s past its zero and gains 1 us per iteration, so every call sees a later,
  // non-zero time.
  quic::Time now = quic::Time{} + 1000s;
  quic::PacketNumber pn = 0;
  for (auto _ : state) {
    now += 1us;
    benchmark::DoNotOptimize(s->HasPacingBudget(now));
    benchmark::DoNotOptimize(s->CanSend(0));
    // One 1280-byte packet per iteration, each with a new packet number; none is acknowledged
    // here, so only the send path is measured.
    s->OnPacketSent(now, 0, pn++, 1280, true);
    benchmark::DoNotOptimize(s->TimeUntilSend(0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnPacketSent);

void BM_OnPacketAcked(benchmark::State& state) {
  quic::RttStats rtt;
  rtt.SetInitial(10ms);
  auto s = quictune::newSendAlgorithm(tunedParams(&rtt));
  quic::Time now = quic::Time{} + 1000s;
  quic::PacketNumber pn = 0;
  for (auto _ : state) {
    now += 1us;
    s->OnPacketSent(now, 0, pn, 1280, true);
    // Each packet is acknowledged right after it is sent, with a 10 ms sample and no ack delay fed
    // first.
    rtt.UpdateRTT(10ms, 0ms);
    s->MaybeExitSlowStart();
    s->OnPacketAcked(pn++, 1280, s->GetCongestionWindow(), now);
    // pn was already incremented, so pn - 1 is the packet just acknowledged; once per 10000 acks
    // the congestion-event path runs too.
    if (pn % 10000 == 0) s->OnCongestionEvent(pn - 1, 1280, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnPacketAcked);

void BM_ReceivedPacket(benchmark::State& state) {
  quic::RttStats rtt;
  auto t = quictune::newAckTracker(tunedParams(&rtt));
  quic::Time now = quic::Time{} + 1000s;
  quic::PacketNumber pn = 0;
  for (auto _ : state) {
    now += 1us;
    benchmark::DoNotOptimize(t->ReceivedPacket(pn++, quic::Ecn::Ect0, now, true));
    // pn is incremented before the test, so a frame is built after packets 0 to 3, then 4 to 7,
    // and so on.
    if (pn % 4 == 0) benchmark::DoNotOptimize(t->GetAckFrame(now, true));  // the tuned threshold
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivedPacket);

// Building an ACK with `range(0)` tracked ranges (one packet missing between
// each); new packets extend the newest range.
void BM_GetAckFrame(benchmark::State& state) {
  quic::RttStats rtt;
  auto t = quictune::newAckTracker(tunedParams(&rtt));
  quic::Time now = quic::Time{} + 1000s;
  quic::PacketNumber pn = 0;
  // pn += 2 gives 2, 4, 6, …, leaving each odd number missing; with Arg(32) that is 32 separate
  // ranges ending at 64, and the loop's ++pn then adds 65, 66, … to the newest range.
  for (int64_t i = 0; i < state.range(0); i++) t->ReceivedPacket(pn += 2, quic::Ecn::NotEct, now, true);
  for (auto _ : state) {
    t->ReceivedPacket(++pn, quic::Ecn::NotEct, now, true);
    benchmark::DoNotOptimize(t->GetAckFrame(now, false));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetAckFrame)->Arg(1)->Arg(32)->Arg(256);

}  // namespace
