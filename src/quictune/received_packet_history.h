#pragma once
// Ranges of received packet numbers, oldest first, in a fixed ring: no
// allocation after construction. When the ring is full the oldest range is
// forgotten (the caller learns the new lower bound of what is tracked).
#include <array>
#include <cstddef>
#include <vector>

#include "quic/ack_frame.h"
#include "quic/types.h"

namespace lk::quictune {

constexpr std::size_t kMaxTrackedAckRanges = 256;

class receivedPacketHistory {
 public:
  // Adds pn. False when it was already recorded. When a range had to be
  // forgotten to make room, *forgotBelow becomes the first number still tracked.
  bool ReceivedPacket(quic::PacketNumber pn, quic::PacketNumber* forgotBelow);
  // Forgets every packet number below pn.
  void DeleteBelow(quic::PacketNumber pn);
  bool IsReceived(quic::PacketNumber pn) const;
  // Highest first into out (cleared first; reserve kMaxTrackedAckRanges to avoid allocation).
  void WriteRanges(std::vector<quic::AckRange>& out) const;

  std::size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  const quic::AckRange& Newest() const { return at(count_ - 1); }
  const quic::AckRange& Oldest() const { return at(0); }

 private:
  quic::AckRange& at(std::size_t i) { return ring_[(head_ + i) % kMaxTrackedAckRanges]; }
  const quic::AckRange& at(std::size_t i) const { return ring_[(head_ + i) % kMaxTrackedAckRanges]; }
  // Index of the last range whose smallest is <= pn, or -1.
  std::ptrdiff_t findFloor(quic::PacketNumber pn) const;
  void dropOldest(quic::PacketNumber* forgotBelow);
  void insertAt(std::size_t i, quic::AckRange r);
  void removeAt(std::size_t i);

  std::array<quic::AckRange, kMaxTrackedAckRanges> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace lk::quictune
