/*
 * Records each 1-RTT packet in the ring history and decides when to acknowledge. ReceivedPacket
 * counts ECN marks and, for an ack-eliciting packet, either queues an ACK at once through
 * maybeQueueAck or slides the alarm. GetAckFrame builds the frame into the reused lastAck_ and
 * resets the counters, and later missing-packet checks compare against that last frame. Packets
 * below ignoreBelow_, which IgnoreBelow or the history's forgetting raises, are refused.
 */
#include "quictune/received_packet_tracker.h"

#include <algorithm>

#include "base/text.h"
#include "quictune/debug_log.h"

namespace lk::quictune {

appDataReceivedPacketTracker::appDataReceivedPacketTracker() { lastAck_.ranges.reserve(kMaxTrackedAckRanges); }

void appDataReceivedPacketTracker::EnableDatagramOptimization() {
  isDatagramOptimized_ = true;
  maxAckDelay_ = kTunnelMaxAckDelay;
}

std::int64_t appDataReceivedPacketTracker::ackElicitingThreshold() const {
  return isDatagramOptimized_ ? kTunnelAckElicitingThreshold : kDefaultAckElicitingThreshold;
}

bool appDataReceivedPacketTracker::IsPotentiallyDuplicate(quic::PacketNumber pn) const {
  return pn < ignoreBelow_ || packetHistory_.IsReceived(pn);
}

bool appDataReceivedPacketTracker::ReceivedPacket(quic::PacketNumber pn, quic::Ecn ecn, quic::Time rcvTime,
                                                  bool ackEliciting) {
  if (pn < ignoreBelow_) return false;
  bool wasMissing = isMissing(pn);
  quic::PacketNumber forgotBelow = quic::kInvalidPacketNumber;
  if (!packetHistory_.ReceivedPacket(pn, &forgotBelow)) return false;
  // A full history forgets its oldest range: packets below it count as seen.
  if (forgotBelow > ignoreBelow_) ignoreBelow_ = forgotBelow;

  if (pn >= largestObserved_) {
    largestObserved_ = pn;
    largestObservedRcvdTime_ = rcvTime;
  }
  switch (ecn) {
    case quic::Ecn::Ect0: ect0_++; break;
    case quic::Ecn::Ect1: ect1_++; break;
    case quic::Ecn::Ce: ecnce_++; break;
    case quic::Ecn::NotEct: break;
  }
  if (!ackEliciting) return true;

  // Only ack-eliciting packets set hasNewAck_, so packets that are not ack-eliciting never produce
  // a frame on their own.
  hasNewAck_ = true;
  ackElicitingPacketsReceivedSinceLastAck_++;
  if (!ackQueued_) maybeQueueAck(pn, ecn, wasMissing);
  if (!ackQueued_) {
    // Slides with every packet: the wait counts from the newest one.
    ackAlarm_ = rcvTime + maxAckDelay_;
    debugf("\tSetting ACK timer to max ack delay: {}", formatDuration(maxAckDelay_));
  }
  return true;
}

void appDataReceivedPacketTracker::maybeQueueAck(quic::PacketNumber pn, quic::Ecn ecn, bool wasMissing) {
  std::int64_t threshold = ackElicitingThreshold();
  if (!hasLastAck_) {
    debugf("\tQueueing ACK because the first packet should be acknowledged.");
    ackQueued_ = true;
  } else if (wasMissing) {
    debugf("\tQueueing ACK because packet {} was missing before.", pn);
    ackQueued_ = true;
  } else if (ackElicitingPacketsReceivedSinceLastAck_ >= threshold) {
    debugf("\tQueueing ACK because {} packets were received after the last ACK (using threshold: {}).",
           ackElicitingPacketsReceivedSinceLastAck_, threshold);
    ackQueued_ = true;
  } else if (hasNewMissingPackets()) {
    debugf("\tQueuing ACK because there's a new missing packet to report.");
    ackQueued_ = true;
  } else if (ecn == quic::Ecn::Ce) {
    debugf("\tQueuing ACK because the packet was ECN-CE marked.");
    ackQueued_ = true;
  }
  // A queued ACK clears the alarm, since GetAckFrame sends it without waiting for a timer.
  if (ackQueued_) ackAlarm_ = quic::Time{};
}

// Whether pn lies below the largest number of the last ACK sent without being in it.
bool appDataReceivedPacketTracker::isMissing(quic::PacketNumber pn) const {
  if (!hasLastAck_ || pn < ignoreBelow_) return false;
  if (pn >= lastAck_.LargestAcked()) return false;
  // Ranges are highest first: find the first range whose smallest is <= pn.
  const auto& r = lastAck_.ranges;
  // The predicate holds for a prefix of the highest-first ranges, as partition_point requires, so
  // the result is the first range not wholly above pn.
  auto it = std::partition_point(r.begin(), r.end(), [pn](const quic::AckRange& a) { return a.smallest > pn; });
  // Running past the end, or lying above that range's largest, means pn fell in a gap of the last
  // ACK.
  return it == r.end() || pn > it->largest;
}

bool appDataReceivedPacketTracker::hasNewMissingPackets() const {
  if (!hasLastAck_ || packetHistory_.Empty()) return false;
  const quic::AckRange& highest = packetHistory_.Newest();
  // A gap is new when the newest range holds a single packet more than one above the last ACK's
  // largest. Example: the last ACK reached 10 and the newest range is [12,12], so 11 is a new gap.
  return highest.smallest == highest.largest && highest.smallest > lastAck_.LargestAcked() + 1;
}

const quic::AckFrame* appDataReceivedPacketTracker::GetAckFrame(quic::Time now, bool onlyIfDue) {
  if (onlyIfDue && !ackQueued_) {
    // With nothing queued, a frame is due only when an alarm is set and has passed.
    if (ackAlarm_ == quic::Time{} || ackAlarm_ > now) return nullptr;
    debugf("Sending ACK because the ACK timer expired.");
  }
  if (!hasNewAck_ || packetHistory_.Empty()) return nullptr;

  packetHistory_.WriteRanges(lastAck_.ranges);
  // The delay counts from the arrival of the largest number seen, and is held at zero if now is
  // earlier.
  lastAck_.delay = std::max(quic::Duration{0}, now - largestObservedRcvdTime_);
  lastAck_.ect0 = ect0_;
  lastAck_.ect1 = ect1_;
  lastAck_.ecnce = ecnce_;
  lastAck_.hasEcn = (ect0_ | ect1_ | ecnce_) != 0;
  hasLastAck_ = true;

  ackQueued_ = false;
  ackAlarm_ = quic::Time{};
  hasNewAck_ = false;
  ackElicitingPacketsReceivedSinceLastAck_ = 0;
  return &lastAck_;
}

void appDataReceivedPacketTracker::IgnoreBelow(quic::PacketNumber pn) {
  if (pn <= ignoreBelow_) return;
  ignoreBelow_ = pn;
  packetHistory_.DeleteBelow(pn);
  debugf("\tIgnoring all packets below {}.", pn);
}

}  // namespace lk::quictune
