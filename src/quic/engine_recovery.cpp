// Loss recovery (RFC 9002): sent-packet records, acknowledgements, loss and probe timers.
#include "quic/engine_internal.h"

namespace lk::quic {

// ---------------------------------------------------------------------------
// Loss recovery (RFC 9002)

ConnectionEngine::SentPacket& ConnectionEngine::NewSent(Space& sp, PacketNumber pn) {
  // Slots are indexed by pn masked to the ring size, so the size must be a power of two, and
  // doubling keeps it one. When pn is a full ring ahead of ringLo, the ring doubles and each live
  // record moves by its own number. Example: size 8, ringLo 3 and pn 11 grow the ring to 16, with
  // pn 11 in slot 11.
  if (static_cast<std::size_t>(pn - sp.ringLo) >= sp.ring.size()) {
    std::vector<SentPacket> bigger(sp.ring.size() * 2);
    for (auto& s : sp.ring)
      if (s.pn >= 0) std::swap(bigger[static_cast<std::size_t>(s.pn) & (bigger.size() - 1)], s);
    sp.ring.swap(bigger);
  }
  SentPacket& s = sp.ring[static_cast<std::size_t>(pn) & (sp.ring.size() - 1)];
  s.pn = pn;
  s.frames.clear();
  s.ackEliciting = s.inFlight = s.pmtuProbe = s.ecnMarked = false;
  // Stays -1 unless set later; OnPacketAcked uses it only when it is non-negative.
  s.largestAckedInside = -1;
  return s;
}

ConnectionEngine::SentPacket* ConnectionEngine::FindSent(Space& sp, PacketNumber pn) {
  if (pn < sp.ringLo || pn >= sp.nextPn) return nullptr;
  SentPacket& s = sp.ring[static_cast<std::size_t>(pn) & (sp.ring.size() - 1)];
  // Checking the number rejects freed slots (pn -1) and slots holding another packet.
  return s.pn == pn ? &s : nullptr;
}

void ConnectionEngine::AdvanceRingLo(Space& sp) {
  // Moves past freed records so that scans start at the oldest live one. It stops at the first
  // live record, even when freed ones lie above it.
  while (sp.ringLo < sp.nextPn && sp.ring[static_cast<std::size_t>(sp.ringLo) & (sp.ring.size() - 1)].pn != sp.ringLo)
    sp.ringLo++;
}

bool ConnectionEngine::HandleAck(int idx, const AckFrame& ack, Time now) {
  Space& sp = spaces_[idx];
  PacketNumber largest = ack.LargestAcked();
  if (largest >= sp.nextPn) {
    TransportFailure(kProtocolViolation, "acknowledgement of an unsent packet", kAck);
    return false;
  }
  // The flight size from before this ACK is what congestion control sees for each acknowledged
  // packet and for an ECN event.
  ByteCount prior = bytesInFlight_;
  bool newlyAckEliciting = false;
  SentPacket* largestPkt = FindSent(sp, largest);
  // The send time is read before the loop, because acknowledging frees the record.
  Time largestSent = largestPkt ? largestPkt->time : Time{};
  bool any = false;
  std::uint64_t newlyMarked = 0;
  // Ranges are clipped to live numbers. Each packet is acknowledged once only, since a freed
  // record returns null.
  for (auto it = ack.ranges.rbegin(); it != ack.ranges.rend(); ++it) {
    PacketNumber lo = std::max(it->smallest, sp.ringLo), hi = std::min(it->largest, sp.nextPn - 1);
    for (PacketNumber pn = lo; pn <= hi; pn++) {
      SentPacket* s = FindSent(sp, pn);
      if (!s) continue;
      any = true;
      if (s->ackEliciting) newlyAckEliciting = true;
      if (s->ecnMarked) newlyMarked++;
      if (s->inFlight) cc_->OnPacketAcked(pn, s->size, prior, now);
      OnPacketAcked(idx, *s);
      // If handling an acknowledged packet left the connection out of its live states, the rest is
      // skipped.
      if (state_ != State::Handshaking && state_ != State::Established) return false;
    }
  }
  bool largestIncreased = largest > sp.largestAcked;
  if (largest > sp.largestAcked) sp.largestAcked = largest;
  // Only 1-RTT packets are marked; a rise in the peer's CE count is one
  // congestion event.
  if (idx == 2 && ecn_.OnAck(ack, newlyMarked, largestIncreased)) cc_->OnCongestionEvent(largest, 0, prior);
  // An RTT sample is taken only when the largest acknowledged packet was still recorded and
  // something ack-eliciting was newly acknowledged.
  if (any && largestSent != Time{} && newlyAckEliciting) {
    // Initial and Handshake ignore the peer's ack delay. For 1-RTT the delay is capped at
    // max_ack_delay only after confirmation. Example: a reported 40 ms with a 25 ms maximum counts
    // as 25 ms once confirmed and 40 ms before.
    Duration ackDelay = idx == 2 ? std::min<Duration>(ack.delay, handshakeConfirmed_ ? rtt_.MaxAckDelay() : ack.delay)
                                 : Duration{0};
    rtt_.UpdateRTT(now - largestSent, ackDelay);
    cc_->MaybeExitSlowStart();
  }
  AdvanceRingLo(sp);
  // Loss detection and the PTO reset run only when this ACK newly acknowledged something.
  if (any) {
    DetectLoss(idx, now);
    ptoCount_ = 0;
    SetLossTimer();
  }
  return true;
}

void ConnectionEngine::OnPacketAcked(int idx, SentPacket& s) {
  Space& sp = spaces_[idx];
  if (s.inFlight) {
    bytesInFlight_ -= s.size;
    if (s.ackEliciting) sp.ackElicitingInFlight--;
  }
  // An acknowledged PMTU probe proves its size fits the path, so the maximum rises to it.
  if (s.pmtuProbe && maxPacketSize_ < s.size) {
    maxPacketSize_ = s.size;
    cc_->SetMaxDatagramSize(static_cast<ByteCount>(maxPacketSize_));
  }
  // Once one of our ACK frames is acknowledged, the tracker ignores numbers below the largest that
  // frame covered.
  if (idx == 2 && s.largestAckedInside >= 0) sp.acks->IgnoreBelow(s.largestAckedInside);
  if (idx == 2 && updateAwaitingAck_ && s.pn >= writePhaseStart_) updateAwaitingAck_ = false;
  for (const SentFrame& f : s.frames) {
    switch (f.kind) {
      case kFStream: {
        auto it = streams_.find(f.a);
        if (it == streams_.end()) break;
        StreamState* st = it->second.get();
        st->send.OnAcked(f.b, f.len, f.fin);
        // The stream reaches DataRecvd once everything sent on it is acknowledged;
        // MaybeFinishStream then decides whether it can end.
        if (st->sendState == SendState::DataSent && st->send.AllAcked()) {
          st->sendState = SendState::DataRecvd;
          appWake_ = true;
          MaybeFinishStream(st);
        } else if (f.len) {
          streamWake_ = true;  // buffer space freed for writers
        }
        break;
      }
      case kFCrypto:
        sp.cryptoSend.OnAcked(f.b, f.len, false);
        break;
      case kFReset: {
        auto it = streams_.find(f.a);
        if (it == streams_.end()) break;
        it->second->sendState = SendState::ResetRecvd;
        MaybeFinishStream(it->second.get());
        break;
      }
      default:
        break;
    }
  }
  s.pn = -1;
}

void ConnectionEngine::OnPacketLost(int idx, SentPacket& s) {
  Space& sp = spaces_[idx];
  packetsLost_++;
  ByteCount prior = bytesInFlight_;
  if (s.inFlight) {
    bytesInFlight_ -= s.size;
    if (s.ackEliciting) sp.ackElicitingInFlight--;
    // A lost PMTU probe is not a congestion event; it only says that the size is too large.
    if (!s.pmtuProbe) cc_->OnCongestionEvent(s.pn, s.size, prior);
  }
  if (s.ecnMarked && !s.pmtuProbe) ecn_.OnMarkedLost();
  // Lost bytes are not resent as they were. Each frame kind queues its data again or sets a
  // pending flag, so the next packet builds a fresh frame.
  for (const SentFrame& f : s.frames) {
    switch (f.kind) {
      case kFStream: {
        auto it = streams_.find(f.a);
        if (it == streams_.end()) break;
        StreamState* st = it->second.get();
        // Data on a stream that has been reset is not sent again.
        if (st->sendState == SendState::ResetSent || st->sendState == SendState::ResetRecvd) break;
        st->send.OnLost(f.b, f.len, f.fin);
        QueueSend(st);
        break;
      }
      case kFCrypto:
        sp.cryptoSend.OnLost(f.b, f.len, false);
        break;
      case kFReset: {
        auto it = streams_.find(f.a);
        if (it != streams_.end() && it->second->sendState == SendState::ResetSent) {
          it->second->resetPending = true;
          QueueCtrl(it->second.get());
        }
        break;
      }
      case kFStopSending: {
        auto it = streams_.find(f.a);
        // Sent again until the peer's final size is known (its reset or its FIN).
        if (it != streams_.end() && it->second->finalSize == ~0ull) {
          it->second->stopSendingPending = true;
          QueueCtrl(it->second.get());
        }
        break;
      }
      case kFMaxData: maxDataPending_ = true; break;
      case kFMaxStreamData: {
        auto it = streams_.find(f.a);
        // A credit update is sent again only while the stream is still receiving data.
        if (it != streams_.end() && (it->second->recvState == RecvState::Recv)) {
          it->second->maxStreamDataPending = true;
          QueueCtrl(it->second.get());
        }
        break;
      }
      case kFMaxStreamsBidi: maxStreamsBidiPending_ = true; break;
      case kFMaxStreamsUni: maxStreamsUniPending_ = true; break;
      case kFNewCid:
        // A NEW_CONNECTION_ID is sent again only while that ID is still in ownCids_.
        for (const auto& c : ownCids_)
          if (c.seq == f.a) newCidPending_.push_back(f.a);
        break;
      case kFRetireCid: retirePending_.push_back(f.a); break;
      case kFHandshakeDone: handshakeDonePending_ = true; break;
      default: break;
    }
  }
  s.pn = -1;
}

void ConnectionEngine::DetectLoss(int idx, Time now) {
  Space& sp = spaces_[idx];
  sp.lossTime = Time{};
  // Nothing in this space is acknowledged yet, so no packet can be declared lost.
  if (sp.largestAcked < 0) return;
  // The loss delay is 9/8 of the larger of the latest and smoothed RTT, at least kGranularity, and
  // based on 333 ms before any sample exists. Example: an 80 ms RTT gives 90 ms.
  Duration base = std::max(rtt_.LatestRTT(), rtt_.SmoothedRTT());
  if (!rtt_.HasMeasurement()) base = std::chrono::milliseconds(333);
  Duration lossDelay = std::max<Duration>(base * 9 / 8, kGranularity);
  Time lostSendTime = now - lossDelay;
  for (PacketNumber pn = sp.ringLo; pn < sp.largestAcked; pn++) {
    SentPacket* s = FindSent(sp, pn);
    if (!s) continue;
    // A packet is lost if it was sent at least the loss delay ago or lies three or more below the
    // largest acknowledged. Example: with largestAcked 10, packet 7 and below are lost by number,
    // while 8 and 9 wait for their time.
    if (s->time <= lostSendTime || sp.largestAcked >= pn + 3) {
      OnPacketLost(idx, *s);
    } else {
      Time t = s->time + lossDelay;
      // The earliest pending deadline becomes the space's lossTime.
      if (sp.lossTime == Time{} || t < sp.lossTime) sp.lossTime = t;
    }
  }
  AdvanceRingLo(sp);
}

void ConnectionEngine::SetLossTimer() {
  lossTimer_ = Time{};
  for (auto& sp : spaces_) {
    // A pending time-threshold deadline takes priority over any PTO.
    if (sp.lossTime != Time{} && (lossTimer_ == Time{} || sp.lossTime < lossTimer_)) lossTimer_ = sp.lossTime;
  }
  if (lossTimer_ != Time{}) return;
  // A server held by the amplification limit sets no PTO, because it could not send a probe.
  if (!isClient_ && !addressValidated_ && AmplificationLimited(1)) return;
  bool anyInFlight = false;
  for (int i = 0; i < 3; i++) {
    Space& sp = spaces_[i];
    if (sp.discarded || sp.ackElicitingInFlight <= 0) continue;
    // 1-RTT is not probed before the handshake completes.
    if (i == 2 && !handshakeComplete_) continue;
    anyInFlight = true;
    // The PTO doubles with each consecutive time-out, capped at 2^16. Example: a 100 ms PTO with
    // ptoCount_ 3 fires 800 ms after the last ack-eliciting send.
    Time t = sp.lastAckElicitingSent + PtoDuration(i) * (1 << std::min(ptoCount_, 16));
    if (lossTimer_ == Time{} || t < lossTimer_) lossTimer_ = t;
  }
  // A client still in the handshake with nothing in flight keeps a timer running from now, so it
  // still sends probes.
  if (!anyInFlight && isClient_ && !handshakeComplete_) {
    lossTimer_ = now_ + PtoDuration(0) * (1 << std::min(ptoCount_, 16));
  }
}

void ConnectionEngine::OnLossTimer(Time now) {
  for (int i = 0; i < 3; i++) {
    // A due time-threshold deadline runs loss detection and returns without counting as a PTO.
    if (spaces_[i].lossTime != Time{} && spaces_[i].lossTime <= now) {
      DetectLoss(i, now);
      SetLossTimer();
      return;
    }
  }
  // Probe time-out: send up to two probes in the space whose timer fired.
  ptoCount_++;
  if (ptoCount_ >= 2 && maxPacketSize_ > basePacketSize_) {
    // Two probe time-outs in a row after discovery raised the size: the path
    // may have stopped carrying large packets. Go back to the base size so the
    // probes and repairs get through.
    maxPacketSize_ = basePacketSize_;
  }
  int which = -1;
  Time best{};
  for (int i = 0; i < 3; i++) {
    Space& sp = spaces_[i];
    if (sp.discarded || !sp.hasWrite || sp.ackElicitingInFlight <= 0) continue;
    if (i == 2 && !handshakeComplete_) continue;
    if (which < 0 || sp.lastAckElicitingSent < best) {
      which = i;
      best = sp.lastAckElicitingSent;
    }
  }
  // With nothing in flight anywhere, probes go to Handshake if it can be written, otherwise to
  // 1-RTT once Initial is discarded, otherwise to Initial.
  if (which < 0) which = spaces_[1].hasWrite && !spaces_[1].discarded ? 1 : (spaces_[0].discarded ? 2 : 0);
  Space& sp = spaces_[which];
  // Two probes are flagged here; the send path builds them.
  sp.probesPending = 2;
  if (which < 2) {
    // Resend the unacknowledged handshake data with the probes.
    if (sp.cryptoSend.Next() > sp.cryptoSend.AckedBelow())
      sp.cryptoSend.OnLost(sp.cryptoSend.AckedBelow(), static_cast<std::size_t>(sp.cryptoSend.Next() - sp.cryptoSend.AckedBelow()), false);
  }
  SetLossTimer();
  // If recomputing gave no future time, the timer is re-armed from now with the new backoff, so it
  // does not fire again at once.
  if (lossTimer_ == Time{} || lossTimer_ <= now) lossTimer_ = now + PtoDuration(which) * (1 << std::min(ptoCount_, 16));
}

bool ConnectionEngine::AmplificationLimited(std::size_t n) const {
  // A server without a validated address may send at most three times the bytes it has received.
  // Example: after 1200 bytes received it may send up to 3600, counting n, the bytes about to be
  // sent.
  return !isClient_ && !addressValidated_ && bytesSentUnvalidated_ + n > 3 * bytesReceivedUnvalidated_;
}

}  // namespace lk::quic
