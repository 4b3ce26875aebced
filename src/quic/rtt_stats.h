#pragma once
// RTT estimate of one path (RFC 9002 section 5). Updated by loss recovery,
// read by the congestion controller and the pacer.
#include <algorithm>

#include "quic/types.h"

namespace lk::quic {

class RttStats {
 public:
  Duration MinRTT() const { return minRTT_; }
  Duration LatestRTT() const { return latestRTT_; }
  Duration SmoothedRTT() const { return smoothedRTT_; }
  Duration MeanDeviation() const { return meanDeviation_; }
  bool HasMeasurement() const { return hasMeasurement_; }
  Duration MaxAckDelay() const { return maxAckDelay_; }
  void SetMaxAckDelay(Duration d) { maxAckDelay_ = d; }

  // One RTT sample: sendDelta is the time between sending the largest newly
  // acknowledged packet and receiving its ACK; ackDelay the peer's reported delay.
  void UpdateRTT(Duration sendDelta, Duration ackDelay) {
    if (sendDelta <= Duration::zero()) return;
    if (!hasMeasurement_ || sendDelta < minRTT_) minRTT_ = sendDelta;
    Duration sample = sendDelta;
    if (sample - minRTT_ >= ackDelay) sample -= ackDelay;
    latestRTT_ = sample;
    if (!hasMeasurement_) {
      hasMeasurement_ = true;
      smoothedRTT_ = sample;
      meanDeviation_ = sample / 2;
    } else {
      Duration diff = smoothedRTT_ > sample ? smoothedRTT_ - sample : sample - smoothedRTT_;
      meanDeviation_ = (meanDeviation_ * 3 + diff) / 4;
      smoothedRTT_ = (smoothedRTT_ * 7 + sample) / 8;
    }
  }
  // Probe time-out base (RFC 9002 section 6.2.1), without max_ack_delay.
  Duration PTO(bool includeMaxAckDelay) const {
    if (!hasMeasurement_) return std::chrono::milliseconds(2 * 333);
    Duration pto = smoothedRTT_ + std::max(meanDeviation_ * 4, Duration(std::chrono::milliseconds(1)));
    if (includeMaxAckDelay) pto += maxAckDelay_;
    return pto;
  }
  // Used by the tests of the controller.
  void SetInitial(Duration rtt) {
    minRTT_ = latestRTT_ = smoothedRTT_ = rtt;
    meanDeviation_ = rtt / 2;
    hasMeasurement_ = true;
  }

 private:
  Duration minRTT_{0};
  Duration latestRTT_{0};
  Duration smoothedRTT_{0};
  Duration meanDeviation_{0};
  Duration maxAckDelay_{std::chrono::milliseconds(25)};
  bool hasMeasurement_ = false;
};

}  // namespace lk::quic
