/*
 * A loss-based congestion controller counted in bytes. In slow start the window grows by one
 * datagram per acknowledgement, and in congestion avoidance by one datagram per window's worth of
 * acknowledgements. Each loss round cuts the window to 0.7 of its size. Recovery is tracked by
 * packet number: losses and acknowledgements of packets sent before the last cut leave the window
 * alone. A pacer fed by pacingRate spreads sends at 1.25 times the window per smoothed round trip,
 * and the tracer hears of a state only when it differs from the last one reported.
 */
#include "quictune/cubic_sender.h"

#include <cstdio>
#include <cstdlib>

namespace lk::quictune {

namespace {
constexpr double kRenoBeta = 0.7;  // window kept after a loss round
constexpr quic::ByteCount kMaxBurstPackets = 3;
// Marks that there is no threshold yet: slow start lasts until a loss or the hybrid check sets a
// real one.
constexpr quic::ByteCount kUnboundedThreshold = (quic::ByteCount{1} << 62) - 1;
}  // namespace

cubicSender::cubicSender(const quic::RttStats* rtt, quic::ByteCount initialMaxDatagramSize,
                         quic::ByteCount initialCongestionWindow, StateFunc tracer)
    : rtt_(rtt),
      pacer_(&cubicSender::pacingRate, this, initialMaxDatagramSize),
      tracer_(std::move(tracer)),
      congestionWindow_(initialCongestionWindow),
      slowStartThreshold_(kUnboundedThreshold),
      initialCongestionWindow_(initialCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize) {}

// Raises the window floor to kTunnelCongestionWindowPackets datagrams and lifts the current window
// to that size if it is below it; nothing here undoes this.
void cubicSender::EnableTunnelOptimizations() {
  tunnelOptimizationsEnabled_ = true;
  minCongestionWindowPackets_ = kTunnelCongestionWindowPackets;
  initialCongestionWindow_ = kTunnelCongestionWindowPackets * maxDatagramSize_;
  if (congestionWindow_ < initialCongestionWindow_) congestionWindow_ = initialCongestionWindow_;
}

std::uint64_t cubicSender::pacingRate(const void* self) {
  std::uint64_t bw = static_cast<const cubicSender*>(self)->BandwidthEstimate();
  // Converts bits per second to bytes per second, then multiplies by 1.25: 960000 bit/s gives
  // 120000, then 150000 bytes/s.
  return bw / 8 * 5 / 4;  // bytes per second, 1.25 × window / sRTT
}

std::uint64_t cubicSender::BandwidthEstimate() const {
  quic::Duration srtt = rtt_->SmoothedRTT();
  // With no smoothed RTT yet there is no rate limit.
  if (srtt <= quic::Duration{0}) return kInfiniteBandwidth;
  // Asked for every packet the pacer lets go, while the window and the
  // round trip change only with acknowledgements: the last answer is kept.
  if (congestionWindow_ == bwCwnd_ && srtt == bwSrtt_) return bw_;
  auto ns = static_cast<std::uint64_t>(srtt.count());
  std::uint64_t bits, bw;
  // Takes the window in bits over the RTT in nanoseconds, times 1e9: 12000 bytes over 100 ms gives
  // 12000·8e9/1e8 = 960000 bit/s. Windows above about 2.3e9 bytes overflow 64 bits, so they take
  // the 128-bit path, capped at kInfiniteBandwidth.
  if (!__builtin_mul_overflow(static_cast<std::uint64_t>(congestionWindow_), std::uint64_t{8'000'000'000}, &bits)) {
    bw = bits / ns;
  } else {
    unsigned __int128 wide = static_cast<unsigned __int128>(congestionWindow_) * 8'000'000'000 / ns;
    bw = wide > kInfiniteBandwidth ? kInfiniteBandwidth : static_cast<std::uint64_t>(wide);
  }
  bwCwnd_ = congestionWindow_;
  bwSrtt_ = srtt;
  bw_ = bw;
  return bw;
}

quic::Time cubicSender::TimeUntilSend(quic::ByteCount) const { return pacer_.TimeUntilSend(); }

// Sending needs room in the pacer for at least one full datagram.
bool cubicSender::HasPacingBudget(quic::Time now) const { return pacer_.Budget(now) >= maxDatagramSize_; }

void cubicSender::OnPacketSent(quic::Time sentTime, quic::ByteCount, quic::PacketNumber pn, quic::ByteCount bytes,
                               bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  // The pacer is charged for every packet, but only retransmittable ones move the largest sent
  // number, which later marks where recovery ends.
  if (!isRetransmittable) return;
  largestSentPacketNumber_ = pn;
  hybridSlowStart_.OnPacketSent(pn);
}

bool cubicSender::CanSend(quic::ByteCount bytesInFlight) const { return bytesInFlight < congestionWindow_; }

bool cubicSender::InRecovery() const {
  // Recovery lasts until an acknowledgement arrives for a packet sent after the last cut; before
  // any acknowledgement there is no recovery.
  return largestAckedPacketNumber_ != quic::kInvalidPacketNumber &&
         largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

bool cubicSender::InSlowStart() const { return congestionWindow_ < slowStartThreshold_; }

void cubicSender::MaybeExitSlowStart() {
  if (InSlowStart() && hybridSlowStart_.ShouldExitSlowStart(rtt_->LatestRTT(), rtt_->MinRTT(),
                                                            congestionWindow_ / maxDatagramSize_)) {
    // Setting the threshold to the current window makes InSlowStart false from here on.
    slowStartThreshold_ = congestionWindow_;
    maybeTraceStateChange(quic::CongestionState::CongestionAvoidance);
  }
}

void cubicSender::OnPacketAcked(quic::PacketNumber pn, quic::ByteCount, quic::ByteCount priorInFlight, quic::Time) {
  if (pn > largestAckedPacketNumber_) largestAckedPacketNumber_ = pn;
  // Acknowledgements that arrive during recovery do not grow the window.
  if (InRecovery()) return;
  maybeIncreaseCwnd(priorInFlight);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(pn);
}

void cubicSender::OnCongestionEvent(quic::PacketNumber pn, quic::ByteCount, quic::ByteCount) {
  // A loss from the round already answered by the last cut.
  if (pn <= largestSentAtLastCutback_) return;
  lastCutbackExitedSlowstart_ = InSlowStart();
  maybeTraceStateChange(quic::CongestionState::Recovery);
  // A 20000-byte window becomes 14000, then is raised to MinCongestionWindow() if below it; the
  // threshold follows, so the next growth is congestion avoidance.
  congestionWindow_ = static_cast<quic::ByteCount>(static_cast<double>(congestionWindow_) * kRenoBeta);
  if (congestionWindow_ < MinCongestionWindow()) congestionWindow_ = MinCongestionWindow();
  slowStartThreshold_ = congestionWindow_;
  // Marks the round: losses of packets up to this number are answered by this cut.
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

bool cubicSender::isCwndLimited(quic::ByteCount bytesInFlight) const {
  // With a 14000-byte window and 1400-byte datagrams, 4200 bytes free or fewer counts as limited;
  // in slow start, more than half the window in flight also counts.
  if (bytesInFlight >= congestionWindow_) return true;
  quic::ByteCount available = congestionWindow_ - bytesInFlight;
  bool slowStartLimited = InSlowStart() && bytesInFlight > congestionWindow_ / 2;
  return slowStartLimited || available <= kMaxBurstPackets * maxDatagramSize_;
}

void cubicSender::maybeIncreaseCwnd(quic::ByteCount priorInFlight) {
  // Acknowledgements that arrive while the sender had spare window do not grow it.
  if (!isCwndLimited(priorInFlight)) {
    maybeTraceStateChange(quic::CongestionState::ApplicationLimited);
    return;
  }
  if (congestionWindow_ >= MaxCongestionWindow()) return;
  if (InSlowStart()) {
    congestionWindow_ += maxDatagramSize_;
    maybeTraceStateChange(quic::CongestionState::SlowStart);
    return;
  }
  maybeTraceStateChange(quic::CongestionState::CongestionAvoidance);
  numAckedPackets_++;
  // Grows the window by one datagram once as many acks as datagrams fit in the window have
  // arrived; a 14000-byte window with 1400-byte datagrams needs 10.
  if (numAckedPackets_ >= static_cast<std::uint64_t>(congestionWindow_ / maxDatagramSize_)) {
    congestionWindow_ += maxDatagramSize_;
    numAckedPackets_ = 0;
  }
}

void cubicSender::SetMaxDatagramSize(quic::ByteCount s) {
  // A shrinking datagram size is treated as fatal and aborts the process.
  if (s < maxDatagramSize_) {
    std::fprintf(stderr, "congestion BUG: decreased max datagram size from %lld to %lld\n",
                 static_cast<long long>(maxDatagramSize_), static_cast<long long>(s));
    std::abort();
  }
  // Checked before the size changes, so a window sitting at the floor is set to
  // MinCongestionWindow() again after the change.
  bool cwndIsMinCwnd = congestionWindow_ == MinCongestionWindow();
  maxDatagramSize_ = s;
  if (cwndIsMinCwnd) congestionWindow_ = MinCongestionWindow();
  pacer_.SetMaxDatagramSize(s);
}

void cubicSender::maybeTraceStateChange(quic::CongestionState s) {
  // Repeated reports of the same state are suppressed.
  if (s == lastState_) return;
  lastState_ = s;
  if (tracer_) tracer_(s);
}

}  // namespace lk::quictune
