/*
 * Keeps disjoint, non-touching ranges sorted oldest first in a ring read through at(), so logical
 * index 0 is head_. Arrivals above the newest range take a fast path; all others are placed by
 * binary search and merge with any neighbour they touch. When all 256 slots are in use, a new
 * range drops the oldest one, and ReceivedPacket reports through forgotBelow where tracking now
 * starts.
 */
#include "quictune/received_packet_history.h"

namespace lk::quictune {

std::ptrdiff_t receivedPacketHistory::findFloor(quic::PacketNumber pn) const {
  std::ptrdiff_t lo = 0, hi = static_cast<std::ptrdiff_t>(count_);  // first range with smallest > pn
  while (lo < hi) {
    std::ptrdiff_t mid = lo + (hi - lo) / 2;
    if (at(static_cast<std::size_t>(mid)).smallest <= pn) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo - 1;
}

void receivedPacketHistory::dropOldest(quic::PacketNumber* forgotBelow) {
  if (forgotBelow) *forgotBelow = at(0).largest + 1;
  head_ = (head_ + 1) % kMaxTrackedAckRanges;
  count_--;
}

void receivedPacketHistory::insertAt(std::size_t i, quic::AckRange r) {
  // Shifts from the end down toward i; count_ must be below the ring size, which callers ensure by
  // dropping the oldest range first.
  for (std::size_t j = count_; j > i; j--) at(j) = at(j - 1);
  at(i) = r;
  count_++;
}

void receivedPacketHistory::removeAt(std::size_t i) {
  for (std::size_t j = i; j + 1 < count_; j++) at(j) = at(j + 1);
  count_--;
}

bool receivedPacketHistory::ReceivedPacket(quic::PacketNumber pn, quic::PacketNumber* forgotBelow) {
  if (count_ == 0) {
    insertAt(0, {pn, pn});
    return true;
  }
  // The usual case: in order, extending or starting the newest range.
  quic::AckRange& newest = at(count_ - 1);
  if (pn > newest.largest) {
    if (pn == newest.largest + 1) {
      newest.largest = pn;
    } else {
      if (count_ == kMaxTrackedAckRanges) dropOldest(forgotBelow);
      insertAt(count_, {pn, pn});
    }
    return true;
  }
  std::ptrdiff_t f = findFloor(pn);
  // pn falls inside an existing range, so it is a duplicate.
  if (f >= 0 && pn <= at(static_cast<std::size_t>(f)).largest) return false;
  auto below = static_cast<std::size_t>(f);     // valid only when f >= 0
  auto above = static_cast<std::size_t>(f + 1);  // exists: pn is below the newest range
  bool joinsBelow = f >= 0 && at(below).largest + 1 == pn;
  // Example: with ranges [1,3] and [5,9] and pn 4, it joins both, so they become [1,9] and the
  // upper slot is removed.
  bool joinsAbove = at(above).smallest == pn + 1;
  if (joinsBelow && joinsAbove) {
    at(below).largest = at(above).largest;
    removeAt(above);
  } else if (joinsBelow) {
    at(below).largest = pn;
  } else if (joinsAbove) {
    at(above).smallest = pn;
  } else {
    if (count_ == kMaxTrackedAckRanges) {
      // A new range older than everything tracked is the one that would go.
      if (above == 0) {
        if (forgotBelow) *forgotBelow = pn + 1;
        return true;
      }
      dropOldest(forgotBelow);
      above--;
    }
    insertAt(above, {pn, pn});
  }
  return true;
}

void receivedPacketHistory::DeleteBelow(quic::PacketNumber pn) {
  while (count_ > 0 && at(0).largest < pn) {
    head_ = (head_ + 1) % kMaxTrackedAckRanges;
    count_--;
  }
  // A range that straddles pn is trimmed so nothing below pn remains.
  if (count_ > 0 && at(0).smallest < pn) at(0).smallest = pn;
}

bool receivedPacketHistory::IsReceived(quic::PacketNumber pn) const {
  // In-order arrivals are checked against the newest range alone.
  if (count_ == 0) return false;
  const quic::AckRange& newest = at(count_ - 1);
  if (pn > newest.largest) return false;
  if (pn >= newest.smallest) return true;
  std::ptrdiff_t f = findFloor(pn);
  return f >= 0 && pn <= at(static_cast<std::size_t>(f)).largest;
}

void receivedPacketHistory::WriteRanges(std::vector<quic::AckRange>& out) const {
  out.clear();
  for (std::size_t i = count_; i > 0; i--) out.push_back(at(i - 1));
}

}  // namespace lk::quictune
