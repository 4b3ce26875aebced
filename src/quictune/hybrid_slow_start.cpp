/*
 * Tracks one round of packets at a time: the first sample after a round ends opens a new round
 * that ends at the last sent packet. The lowest of that round's first 8 RTT samples is kept. At
 * the 8th sample the found flag is set, and it stays set, if that minimum exceeds minRTT plus the
 * delay threshold.
 */
#include "quictune/hybrid_slow_start.h"

#include <algorithm>

namespace lk::quictune {

namespace {
constexpr std::uint32_t kMinSamples = 8;          // RTT samples kept per round
constexpr int kDelayFactorExp = 3;                // threshold = minRTT / 2^3
constexpr std::int64_t kDelayMinThresholdUs = 4000;
constexpr std::int64_t kDelayMaxThresholdUs = 16000;
constexpr quic::ByteCount kLowWindowPackets = 16;  // never leave below this window
}  // namespace

void HybridSlowStart::StartReceiveRound(quic::PacketNumber lastSent) {
  endPacketNumber_ = lastSent;
  currentMinRTT_ = quic::Duration{0};
  rttSampleCount_ = 0;
  started_ = true;
}

quic::Duration HybridSlowStart::DelayThreshold(quic::Duration minRTT) {
  // Example: a minRTT of 100 ms is 100000 µs, and shifting right by 3 gives 12500 µs, which lies
  // within 4..16 ms; 20 ms gives 2500 µs, which is raised to 4000.
  std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(minRTT).count() >> kDelayFactorExp;
  us = std::clamp(us, kDelayMinThresholdUs, kDelayMaxThresholdUs);
  return std::chrono::microseconds(us);
}

bool HybridSlowStart::ShouldExitSlowStart(quic::Duration latestRTT, quic::Duration minRTT,
                                          quic::ByteCount congestionWindowPackets) {
  if (!started_) StartReceiveRound(lastSentPacketNumber_);
  if (!hystartFound_) {
    rttSampleCount_++;
    if (rttSampleCount_ <= kMinSamples && (currentMinRTT_ == quic::Duration{0} || currentMinRTT_ > latestRTT)) {
      currentMinRTT_ = latestRTT;
    }
    if (rttSampleCount_ == kMinSamples && currentMinRTT_ > minRTT + DelayThreshold(minRTT)) hystartFound_ = true;
  }
  return hystartFound_ && congestionWindowPackets >= kLowWindowPackets;
}

}  // namespace lk::quictune
