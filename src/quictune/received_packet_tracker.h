#pragma once
// The 1-RTT receive side: which packets arrived, and when an acknowledgement
// is due. With the tunnel tuning the receiver acknowledges every 4th
// ack-eliciting packet (else every 2nd) and at the latest 50 ms (else 25 ms)
// after the last unacknowledged one; a first packet, a packet that was missing,
// a new gap and an ECN-CE mark are acknowledged at once.
#include <cstdint>

#include "quic/ack_frame.h"
#include "quic/recovery_hooks.h"
#include "quic/types.h"
#include "quictune/received_packet_history.h"

namespace lk::quictune {

constexpr quic::Duration kDefaultMaxAckDelay = std::chrono::milliseconds(25);
constexpr quic::Duration kTunnelMaxAckDelay = std::chrono::milliseconds(50);
constexpr std::int64_t kDefaultAckElicitingThreshold = 2;
constexpr std::int64_t kTunnelAckElicitingThreshold = 4;

class appDataReceivedPacketTracker final : public quic::AckTracker {
 public:
  appDataReceivedPacketTracker();

  // The tunnel tuning: 50 ms alarm and a threshold of 4 packets.
  void EnableDatagramOptimization();
  bool IsDatagramOptimized() const { return isDatagramOptimized_; }

  bool ReceivedPacket(quic::PacketNumber pn, quic::Ecn ecn, quic::Time rcvTime, bool ackEliciting) override;
  const quic::AckFrame* GetAckFrame(quic::Time now, bool onlyIfDue) override;
  quic::Time GetAlarmTimeout() const override { return ackAlarm_; }
  void IgnoreBelow(quic::PacketNumber pn) override;
  bool IsPotentiallyDuplicate(quic::PacketNumber pn) const override;

  quic::Duration MaxAckDelay() const { return maxAckDelay_; }
  bool AckQueued() const { return ackQueued_; }

 private:
  bool isMissing(quic::PacketNumber pn) const;
  bool hasNewMissingPackets() const;
  void maybeQueueAck(quic::PacketNumber pn, quic::Ecn ecn, bool wasMissing);
  std::int64_t ackElicitingThreshold() const;

  receivedPacketHistory packetHistory_;
  quic::PacketNumber largestObserved_ = quic::kInvalidPacketNumber;
  quic::Time largestObservedRcvdTime_{};
  quic::PacketNumber ignoreBelow_ = 0;
  quic::Duration maxAckDelay_ = kDefaultMaxAckDelay;
  std::uint64_t ect0_ = 0, ect1_ = 0, ecnce_ = 0;

  bool hasLastAck_ = false;
  quic::AckFrame lastAck_;  // its range vector is sized once and reused
  bool hasNewAck_ = false;
  bool ackQueued_ = false;
  std::int64_t ackElicitingPacketsReceivedSinceLastAck_ = 0;
  quic::Time ackAlarm_{};
  bool isDatagramOptimized_ = false;
};

}  // namespace lk::quictune
