#pragma once
// The connection's congestion controller: Reno window growth (one packet per
// window in congestion avoidance, a cut to 0.7 per loss round), hybrid slow
// start and a pacer. With the tunnel tuning the window starts at, and never
// falls below, 384 packets.
#include <cstdint>
#include <functional>

#include "quic/recovery_hooks.h"
#include "quic/rtt_stats.h"
#include "quic/types.h"
#include "quictune/hybrid_slow_start.h"
#include "quictune/pacer.h"

namespace lk::quictune {

constexpr quic::ByteCount kInitialCongestionWindowPackets = 32;
constexpr quic::ByteCount kMinCongestionWindowPackets = 2;
constexpr quic::ByteCount kMaxCongestionWindowPackets = 10000;
constexpr quic::ByteCount kTunnelCongestionWindowPackets = 384;
constexpr std::uint64_t kInfiniteBandwidth = UINT64_MAX;

class cubicSender final : public quic::SendAlgorithm {
 public:
  using StateFunc = std::function<void(quic::CongestionState)>;

  // Always in Reno mode. rtt must outlive the sender; tracer hears state changes.
  cubicSender(const quic::RttStats* rtt, quic::ByteCount initialMaxDatagramSize,
              quic::ByteCount initialCongestionWindow, StateFunc tracer = {});
  // The pacer keeps a pointer back to its sender.
  cubicSender(const cubicSender&) = delete;
  cubicSender& operator=(const cubicSender&) = delete;

  // The tunnel step: 384-packet initial window and floor.
  void EnableTunnelOptimizations();
  bool TunnelOptimizationsEnabled() const { return tunnelOptimizationsEnabled_; }

  quic::Time TimeUntilSend(quic::ByteCount bytesInFlight) const override;
  bool HasPacingBudget(quic::Time now) const override;
  void OnPacketSent(quic::Time sentTime, quic::ByteCount bytesInFlight, quic::PacketNumber pn, quic::ByteCount bytes,
                    bool isRetransmittable) override;
  bool CanSend(quic::ByteCount bytesInFlight) const override;
  void MaybeExitSlowStart() override;
  void OnPacketAcked(quic::PacketNumber pn, quic::ByteCount ackedBytes, quic::ByteCount priorInFlight,
                     quic::Time eventTime) override;
  void OnCongestionEvent(quic::PacketNumber pn, quic::ByteCount lostBytes, quic::ByteCount priorInFlight) override;
  void SetMaxDatagramSize(quic::ByteCount size) override;
  bool InSlowStart() const override;
  bool InRecovery() const override;
  quic::ByteCount GetCongestionWindow() const override { return congestionWindow_; }

  // Window × 8 / smoothed RTT in bits per second; kInfiniteBandwidth before the first sample.
  std::uint64_t BandwidthEstimate() const;

  quic::ByteCount SlowStartThreshold() const { return slowStartThreshold_; }
  quic::ByteCount MinCongestionWindow() const { return minCongestionWindowPackets_ * maxDatagramSize_; }
  quic::ByteCount MaxCongestionWindow() const { return kMaxCongestionWindowPackets * maxDatagramSize_; }
  quic::ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  const pacer& Pacer() const { return pacer_; }
  const HybridSlowStart& HybridSlowStartState() const { return hybridSlowStart_; }

 private:
  static std::uint64_t pacingRate(const void* self);
  bool isCwndLimited(quic::ByteCount bytesInFlight) const;
  void maybeIncreaseCwnd(quic::ByteCount priorInFlight);
  void maybeTraceStateChange(quic::CongestionState s);

  const quic::RttStats* rtt_;
  HybridSlowStart hybridSlowStart_;
  pacer pacer_;
  StateFunc tracer_;
  quic::CongestionState lastState_ = quic::CongestionState::SlowStart;

  quic::PacketNumber largestSentPacketNumber_ = quic::kInvalidPacketNumber;
  quic::PacketNumber largestAckedPacketNumber_ = quic::kInvalidPacketNumber;
  quic::PacketNumber largestSentAtLastCutback_ = quic::kInvalidPacketNumber;
  bool lastCutbackExitedSlowstart_ = false;
  bool tunnelOptimizationsEnabled_ = false;

  quic::ByteCount congestionWindow_;
  quic::ByteCount slowStartThreshold_;
  std::uint64_t numAckedPackets_ = 0;
  quic::ByteCount initialCongestionWindow_;
  quic::ByteCount minCongestionWindowPackets_ = kMinCongestionWindowPackets;
  quic::ByteCount maxDatagramSize_;
  // BandwidthEstimate's last answer and what it was computed from.
  mutable quic::ByteCount bwCwnd_ = 0;
  mutable quic::Duration bwSrtt_{0};
  mutable std::uint64_t bw_ = 0;
};

}  // namespace lk::quictune
