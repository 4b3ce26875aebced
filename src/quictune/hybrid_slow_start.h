#pragma once
// Hybrid slow start: leaves slow start early when the round trip grows by more
// than a fraction of the minimum RTT within one round of packets.
#include <cstdint>

#include "quic/types.h"

namespace lk::quictune {

class HybridSlowStart {
 public:
  void OnPacketSent(quic::PacketNumber pn) { lastSentPacketNumber_ = pn; }
  // Ends the current round once a packet sent after its start is acknowledged.
  void OnPacketAcked(quic::PacketNumber ackedPn) {
    if (IsEndOfRound(ackedPn)) started_ = false;
  }
  bool IsEndOfRound(quic::PacketNumber ackedPn) const { return endPacketNumber_ < ackedPn; }
  // Whether slow start should end, given the latest sample, the minimum RTT and
  // the window in packets.
  bool ShouldExitSlowStart(quic::Duration latestRTT, quic::Duration minRTT, quic::ByteCount congestionWindowPackets);

  // The increase over the minimum RTT that ends slow start: minRTT/8 held to 4..16 ms.
  static quic::Duration DelayThreshold(quic::Duration minRTT);

  bool Started() const { return started_; }
  bool Found() const { return hystartFound_; }

 private:
  void StartReceiveRound(quic::PacketNumber lastSent);

  quic::PacketNumber endPacketNumber_ = quic::kInvalidPacketNumber;
  quic::PacketNumber lastSentPacketNumber_ = quic::kInvalidPacketNumber;
  bool started_ = false;
  quic::Duration currentMinRTT_{0};
  std::uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

}  // namespace lk::quictune
