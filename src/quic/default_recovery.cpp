/*
 * Provides the built-in NewReno controller and ACK tracker behind the SendAlgorithm and AckTracker
 * interfaces, made by the two factories at the end. NewReno never paces; it grows the window by
 * acked bytes in slow start, by one datagram per window of acked bytes afterwards, and halves it
 * once per loss episode. The tracker keeps received packet numbers as ascending ranges, counts ECN
 * marks and decides when an ACK is due; GetAckFrame builds the frame and clears the pending state
 * together.
 */
#include "quic/default_recovery.h"

#include <algorithm>
#include <vector>

namespace lk::quic {

namespace {

class NewReno : public SendAlgorithm {
 public:
  explicit NewReno(const RecoveryParams& p) : mss_(p.initialPacketSize) {
    // Ten datagrams, capped at the larger of 14720 bytes and two datagrams. Example: mss 1200
    // gives min(12000, 14720) = 12000.
    cwnd_ = std::min<ByteCount>(10 * mss_, std::max<ByteCount>(14720, 2 * mss_));
  }
  Time TimeUntilSend(ByteCount) const override { return Time{}; }
  bool HasPacingBudget(Time) const override { return true; }
  void OnPacketSent(Time, ByteCount, PacketNumber pn, ByteCount, bool retransmittable) override {
    if (retransmittable) largestSent_ = pn;
  }
  bool CanSend(ByteCount inFlight) const override { return inFlight < cwnd_; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber pn, ByteCount bytes, ByteCount, Time) override {
    // Acks for packets sent before recovery began do not grow the window; the first ack of a later
    // packet ends recovery.
    if (recoveryStart_ >= 0 && pn <= recoveryStart_) return;
    recoveryStart_ = -1;
    if (cwnd_ < ssthresh_) {
      cwnd_ += bytes;
    } else {
      // Each full window of acked bytes adds one mss. Example: cwnd 12000, mss 1200: after 12000
      // acked bytes cwnd becomes 13200.
      acked_ += bytes;
      if (acked_ >= cwnd_) {
        acked_ -= cwnd_;
        cwnd_ += mss_;
      }
    }
    cwnd_ = std::min<ByteCount>(cwnd_, 10000 * mss_);
  }
  void OnCongestionEvent(PacketNumber pn, ByteCount, ByteCount) override {
    // Losses of packets sent at or before the last cut belong to that episode and cut nothing
    // more.
    if (pn <= cutAt_) return;
    cutAt_ = largestSent_;
    recoveryStart_ = largestSent_;
    // Never below two datagrams; setting ssthresh_ to cwnd_ puts later acks in congestion
    // avoidance.
    cwnd_ = std::max<ByteCount>(cwnd_ / 2, 2 * mss_);
    ssthresh_ = cwnd_;
    acked_ = 0;
  }
  void SetMaxDatagramSize(ByteCount s) override { mss_ = s; }
  bool InSlowStart() const override { return cwnd_ < ssthresh_; }
  bool InRecovery() const override { return recoveryStart_ >= 0; }
  ByteCount GetCongestionWindow() const override { return cwnd_; }

 private:
  ByteCount mss_;
  ByteCount cwnd_;
  ByteCount ssthresh_ = (ByteCount{1} << 62) - 1;
  ByteCount acked_ = 0;
  PacketNumber largestSent_ = -1, cutAt_ = -1, recoveryStart_ = -1;
};

class DefaultAckTracker : public AckTracker {
 public:
  DefaultAckTracker(int threshold, Duration maxDelay, bool immediate)
      : threshold_(threshold), maxDelay_(maxDelay), immediate_(immediate) {}

  bool ReceivedPacket(PacketNumber pn, Ecn ecn, Time t, bool ackEliciting) override {
    // Numbers below the floor or already recorded are rejected, so each packet is counted once.
    if (pn < ignoreBelow_ || IsPotentiallyDuplicate(pn)) return false;
    Add(pn);
    if (ecn == Ecn::Ect0) ect0_++;
    if (ecn == Ecn::Ect1) ect1_++;
    if (ecn == Ecn::Ce) ce_++;
    bool reordered = largest_ >= 0 && pn < largest_;
    if (pn > largest_) {
      largest_ = pn;
      largestTime_ = t;
    }
    if (!ackEliciting) return true;
    hasNew_ = true;
    count_++;
    // An ACK becomes due at once for immediate mode, a reached threshold, reordering, a CE mark,
    // no ACK sent yet or a new gap; otherwise the first pending packet arms the delay alarm.
    if (immediate_ || count_ >= threshold_ || reordered || ecn == Ecn::Ce || !sentAny_ || NewGap()) {
      queued_ = true;
      alarm_ = Time{};
    } else if (alarm_ == Time{}) {
      alarm_ = t + maxDelay_;
    }
    return true;
  }
  const AckFrame* GetAckFrame(Time now, bool onlyIfDue) override {
    // With onlyIfDue a frame comes only when queued or the alarm has passed; either way it needs a
    // new ack-eliciting packet.
    if (onlyIfDue && !queued_ && (alarm_ == Time{} || now < alarm_)) return nullptr;
    if (!hasNew_ || ranges_.empty()) return nullptr;
    frame_.ranges.assign(ranges_.rbegin(), ranges_.rend());
    frame_.delay = now > largestTime_ ? now - largestTime_ : Duration{0};
    frame_.hasEcn = ect0_ || ect1_ || ce_;
    frame_.ect0 = ect0_;
    frame_.ect1 = ect1_;
    frame_.ecnce = ce_;
    lastAckLargest_ = largest_;
    sentAny_ = true;
    queued_ = false;
    hasNew_ = false;
    alarm_ = Time{};
    count_ = 0;
    return &frame_;
  }
  Time GetAlarmTimeout() const override { return alarm_; }
  void IgnoreBelow(PacketNumber pn) override {
    if (pn <= ignoreBelow_) return;
    ignoreBelow_ = pn;
    while (!ranges_.empty() && ranges_.front().largest < pn) ranges_.erase(ranges_.begin());
    if (!ranges_.empty() && ranges_.front().smallest < pn) ranges_.front().smallest = pn;
  }
  bool IsPotentiallyDuplicate(PacketNumber pn) const override {
    if (pn < ignoreBelow_) return true;
    for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
      // Scanning from the largest range down, the first range whose top is below pn proves pn
      // unseen.
      if (pn > it->largest) return false;
      if (pn >= it->smallest) return true;
    }
    return false;
  }

 private:
  static constexpr std::size_t kMaxRanges = 1024;
  bool NewGap() const {
    // The newest range is a lone packet more than one above the last ACK's largest. Example: last
    // ACK up to 10, then 12 arrives.
    return !ranges_.empty() && ranges_.back().smallest == ranges_.back().largest && lastAckLargest_ >= 0 &&
           ranges_.back().smallest > lastAckLargest_ + 1;
  }
  // ranges_ ascending (oldest first), so the common in-order case appends.
  void Add(PacketNumber pn) {
    if (ranges_.empty() || pn > ranges_.back().largest + 1) {
      ranges_.push_back({pn, pn});
      // At most kMaxRanges ranges are kept; the oldest is dropped.
      if (ranges_.size() > kMaxRanges) ranges_.erase(ranges_.begin());
      return;
    }
    if (pn == ranges_.back().largest + 1) {
      ranges_.back().largest = pn;
      return;
    }
    for (std::size_t i = ranges_.size(); i-- > 0;) {
      AckRange& r = ranges_[i];
      if (pn > r.largest + 1) {
        ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(i) + 1, AckRange{pn, pn});
        return;
      }
      if (pn == r.largest + 1) {
        r.largest = pn;
        // pn closed a one-number gap, so the two ranges merge. Example: [5,7] and [9,12] with pn 8
        // become [5,12].
        if (i + 1 < ranges_.size() && ranges_[i + 1].smallest == pn + 1) {
          r.largest = ranges_[i + 1].largest;
          ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
        return;
      }
      if (pn >= r.smallest) return;
      if (pn + 1 == r.smallest) {
        r.smallest = pn;
        if (i > 0 && ranges_[i - 1].largest + 1 == pn) {
          ranges_[i - 1].largest = r.largest;
          ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return;
      }
    }
    // Below every range and not adjacent: becomes the new oldest range.
    ranges_.insert(ranges_.begin(), AckRange{pn, pn});
  }

  int threshold_;
  Duration maxDelay_;
  bool immediate_;
  std::vector<AckRange> ranges_;
  AckFrame frame_;
  PacketNumber largest_ = -1, ignoreBelow_ = 0, lastAckLargest_ = -1;
  Time largestTime_{}, alarm_{};
  int count_ = 0;
  bool queued_ = false, hasNew_ = false, sentAny_ = false;
  std::uint64_t ect0_ = 0, ect1_ = 0, ce_ = 0;
};

}  // namespace

std::unique_ptr<SendAlgorithm> NewNewRenoSender(const RecoveryParams& p) { return std::make_unique<NewReno>(p); }

std::unique_ptr<AckTracker> NewDefaultAckTracker(int threshold, Duration maxDelay, bool immediate) {
  return std::make_unique<DefaultAckTracker>(threshold, maxDelay, immediate);
}

}  // namespace lk::quic
