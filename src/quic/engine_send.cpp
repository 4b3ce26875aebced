// Packet building and the send pass.
#include "quic/engine_internal.h"

namespace lk::quic {

// ---------------------------------------------------------------------------
// Sending

bool ConnectionEngine::HasAppDataToSend() const {
  if (handshakeDonePending_ || !pathResponses_.empty() || maxDataPending_ || maxStreamsBidiPending_ ||
      maxStreamsUniPending_ || !newCidPending_.empty() || !retirePending_.empty() || !ctrlQueue_.empty() ||
      pingPending_ || !dgramSend_.empty())
    return true;
  return !sendQueue_.empty();
}

void ConnectionEngine::MaybeInitiateKeyUpdate() {
  std::uint64_t interval = settings_.keyUpdateInterval ? settings_.keyUpdateInterval : kDefaultKeyUpdateInterval;
  if (!handshakeConfirmed_ || updateAwaitingAck_ || packetsInWritePhase_ < interval) return;
  if (readPhase_ != writePhase_) return;
  if (spaces_[2].largestAcked < writePhaseStart_) return;  // nothing of this phase acknowledged yet
  appWriteSecret_ = NextKeyPhaseSecret(appSuite_, appWriteSecret_);
  spaces_[2].writeKey.Init(appSuite_, appWriteSecret_, true);
  writePhase_ = !writePhase_;
  writePhaseStart_ = spaces_[2].nextPn;
  packetsInWritePhase_ = 0;
  updateAwaitingAck_ = true;
  keyUpdates_++;
}

std::size_t ConnectionEngine::BuildAppPayload(Writer& w, SentPacket& rec, Time now, bool allowData) {
  auto room = [&]() -> std::size_t { return w.Left() > kAeadTagLen ? w.Left() - kAeadTagLen : 0; };
  std::size_t start = w.Len();
  auto add = [&](std::uint8_t kind, std::uint64_t a, std::uint64_t b, std::uint32_t len, bool fin) {
    rec.frames.push_back(SentFrame{kind, fin, len, a, b});
    rec.ackEliciting = true;
  };
  if (handshakeDonePending_ && room() >= 1) {
    w.Varint(kHandshakeDone);
    handshakeDonePending_ = false;
    add(kFHandshakeDone, 0, 0, 0, false);
  }
  while (!pathResponses_.empty() && room() >= 9) {
    WritePathFrame(w, true, pathResponses_.back().data());
    pathResponses_.pop_back();
    rec.ackEliciting = true;
  }
  if (maxDataPending_ && room() >= 9) {
    WriteMaxData(w, connRecvLimit_);
    maxDataPending_ = false;
    add(kFMaxData, 0, 0, 0, false);
  }
  if (maxStreamsBidiPending_ && room() >= 9) {
    WriteMaxStreams(w, true, localMaxBidi_);
    maxStreamsBidiPending_ = false;
    add(kFMaxStreamsBidi, 0, 0, 0, false);
  }
  if (maxStreamsUniPending_ && room() >= 9) {
    WriteMaxStreams(w, false, localMaxUni_);
    maxStreamsUniPending_ = false;
    add(kFMaxStreamsUni, 0, 0, 0, false);
  }
  while (!newCidPending_.empty() && room() >= 48) {
    std::uint64_t seq = newCidPending_.back();
    newCidPending_.pop_back();
    for (const auto& c : ownCids_) {
      if (c.seq != seq) continue;
      WriteNewConnectionId(w, c.seq, 0, c.cid, c.token);
      add(kFNewCid, c.seq, 0, 0, false);
    }
  }
  while (!retirePending_.empty() && room() >= 9) {
    WriteRetireConnectionId(w, retirePending_.back());
    add(kFRetireCid, retirePending_.back(), 0, 0, false);
    retirePending_.pop_back();
  }
  while (!ctrlQueue_.empty() && room() >= 30) {
    std::uint64_t id = ctrlQueue_.front();
    ctrlQueue_.pop_front();
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    StreamState* s = it->second.get();
    s->inCtrlQueue = false;
    if (s->resetPending) {
      WriteResetStream(w, id, s->resetCode, s->send.Next());
      s->resetPending = false;
      add(kFReset, id, 0, 0, false);
    }
    if (s->stopSendingPending) {
      WriteStopSending(w, id, s->stopCode);
      s->stopSendingPending = false;
      add(kFStopSending, id, 0, 0, false);
    }
    if (s->maxStreamDataPending) {
      s->maxStreamDataPending = false;
      if (s->recvState == RecvState::Recv) {
        WriteMaxStreamData(w, id, s->recvLimit);
        add(kFMaxStreamData, id, 0, 0, false);
      }
    }
  }
  // At most one datagram per packet, the oldest, and only when congestion
  // control lets data go. One that does not fit is dropped when the packet
  // carries no acknowledgement (it would never fit), and otherwise waits.
  // Senders wait only on a full queue, so only room in a full one wakes the
  // datagram waiters (which include the connection's readers).
  if (allowData && !dgramSend_.empty()) {
    auto& dg = dgramSend_.front();
    std::size_t need = 1 + VarintLen(dg.size()) + dg.size();
    bool wasFull = dgramSend_.size() >= kDatagramSendQueue;
    if (need <= room()) {
      WriteDatagramFrame(w, dg.data(), dg.size(), true);
      rec.ackEliciting = true;
      dgramSend_.pop_front();
      dgramWake_ = dgramWake_ || wasFull;
    } else if (rec.largestAckedInside < 0) {
      dgramSend_.pop_front();
      dgramWake_ = dgramWake_ || wasFull;
    }
  }
  if (allowData) {
    std::size_t rounds = sendQueue_.size();
    while (!sendQueue_.empty() && room() > 24 && rounds-- > 0) {
      std::uint64_t id = sendQueue_.front();
      // One stream usually fills packet after packet: no map lookup for it.
      StreamState* s = lastSendStream_ && lastSendStream_->id == id ? lastSendStream_ : nullptr;
      if (!s) {
        auto it = streams_.find(id);
        if (it == streams_.end()) {
          sendQueue_.pop_front();
          continue;
        }
        s = lastSendStream_ = it->second.get();
      }
      if (s->sendState == SendState::ResetSent || s->sendState == SendState::ResetRecvd) {
        s->inSendQueue = false;
        sendQueue_.pop_front();
        continue;
      }
      std::uint64_t limit = std::min(s->sendMax, s->send.Next() + ConnSendCredit());
      std::size_t r = room();
      std::size_t overhead = 1 + VarintLen(id) + 8 + 2;
      if (r <= overhead) break;
      std::uint64_t off;
      std::size_t len;
      bool fin, isNew;
      if (!s->send.Next(r - overhead, limit, off, len, fin, isNew)) {
        // Blocked by flow control, or nothing left.
        if (!s->send.HasPending(limit)) {
          if (s->send.Next() < s->send.End() && s->send.Next() >= s->sendMax && !s->blockedSent && room() >= 17) {
            WriteStreamDataBlocked(w, id, s->sendMax);
            s->blockedSent = true;
            rec.ackEliciting = true;
          }
          if (s->send.Next() < s->send.End() && ConnSendCredit() == 0 && !dataBlockedSent_ && room() >= 9) {
            WriteDataBlocked(w, connSendMax_);
            dataBlockedSent_ = true;
            rec.ackEliciting = true;
          }
          s->inSendQueue = false;
          sendQueue_.pop_front();
          continue;
        }
        break;
      }
      std::uint8_t type = 0x08 | (off ? 0x04 : 0) | 0x02 | (fin ? 0x01 : 0);
      w.U8(type);
      w.Varint(id);
      if (off) w.Varint(off);
      w.Varint(len);
      std::uint8_t* dst = w.Reserve(len);
      if (!dst) break;
      // The data is encrypted from the send buffer when the packet is
      // sealed; it is not copied here.
      s->send.ForEachPiece(off, len, [&](const std::uint8_t* bytes, std::size_t k) {
        if (bytes && sealSourceCount_ < kMaxSealSources) {
          sealSources_[sealSourceCount_++] = SealSource{static_cast<std::size_t>(dst - w.Start()), bytes, k};
        } else if (bytes) {
          std::memcpy(dst, bytes, k);
        } else {
          std::memset(dst, 0, k);
        }
        dst += k;
      });
      if (isNew) connSent_ += len;
      add(kFStream, id, off, static_cast<std::uint32_t>(len), fin);
      if (fin && s->sendState == SendState::Send) s->sendState = SendState::DataSent;
      if (s->send.HasPending(std::min(s->sendMax, s->send.Next() + ConnSendCredit()))) {
        if (room() > 24) {
          sendQueue_.pop_front();
          sendQueue_.push_back(id);
        }
      } else {
        s->inSendQueue = false;
        sendQueue_.pop_front();
      }
    }
  }
  if ((pingPending_ || spaces_[2].probesPending > 0) && !rec.ackEliciting && room() >= 1) {
    w.Varint(kPing);
    rec.ackEliciting = true;
    add(kFPing, 0, 0, 0, false);
  }
  if (rec.ackEliciting) pingPending_ = false;
  return w.Len() - start;
}

bool ConnectionEngine::ProtectPendingHeaders() {
  std::size_t n = std::exchange(hpJobCount_, 0);
  return n == 0 || spaces_[2].writeHp.ProtectAll(hpJobs_.data(), n);
}

std::size_t ConnectionEngine::BuildPacket(int idx, std::uint8_t* out, std::size_t cap, Time now, bool padToFull, bool ackOnly,
                                    bool& ackEliciting, bool deferHeaderProtection) {
  Space& sp = spaces_[idx];
  ackEliciting = false;
  if (!sp.hasWrite || sp.discarded) return 0;
  if (!isClient_ && !addressValidated_) {
    std::uint64_t allowance = 3 * bytesReceivedUnvalidated_ - std::min(3 * bytesReceivedUnvalidated_, bytesSentUnvalidated_);
    cap = std::min<std::size_t>(cap, static_cast<std::size_t>(allowance));
  }
  if (cap < 64) return 0;
  bool probing = sp.probesPending > 0;
  bool ccOk = probing || cc_->CanSend(bytesInFlight_);
  bool hasOther;
  if (idx < 2) hasOther = sp.cryptoSend.HasPending(~0ull) || probing;
  else hasOther = probing || (!ackOnly && ccOk && HasAppDataToSend());
  std::size_t probeSize = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxUdpPayload, peerParams_.maxUdpPayloadSize));
  // Only once both handshake spaces are gone: until then the packet may be
  // coalesced behind others in one datagram, without room for a probe.
  if (idx == 2 && !ackOnly && ccOk && !pmtuProbeSent_ && handshakeConfirmed_ && havePeerParams_ &&
      spaces_[0].discarded && spaces_[1].discarded && !settings_.disablePathMtuDiscovery &&
      maxPacketSize_ < probeSize) {
    // Probe once for the largest packet size both sides accept; success
    // raises the size (the caller leaves room for kMaxUdpPayload bytes).
    pmtuProbeSent_ = true;
    PacketNumber pn = sp.nextPn;
    std::size_t pnLen = PacketNumberLen(pn, sp.largestAcked);
    Writer w(out, probeSize);
    WriteShortHeader(w, dcid_, writePhase_, pn, pnLen);
    std::size_t hdrLen = w.Len();
    w.Varint(kPing);
    w.Zeros(probeSize - w.Len() - kAeadTagLen);
    std::size_t payload = w.Len() - hdrLen;
    if (!sp.writeKey.Seal(pn, out, hdrLen, payload) || !sp.writeHp.Protect(out, hdrLen - pnLen, pnLen)) return 0;
    SentPacket& rec = NewSent(sp, pn);
    rec.time = now;
    rec.size = static_cast<std::uint32_t>(probeSize);
    rec.ackEliciting = rec.inFlight = rec.pmtuProbe = true;
    rec.ecnMarked = txEcn_ == Ecn::Ect0;
    ecn_.OnSent(txEcn_, true);
    sp.nextPn++;
    sp.ackElicitingInFlight++;
    bytesInFlight_ += rec.size;
    sp.lastAckElicitingSent = lastAckElicitingSent_ = now;
    cc_->OnPacketSent(now, bytesInFlight_, pn, rec.size, true);
    packetsSent_++;
    packetsInWritePhase_++;
    ackEliciting = true;
    return probeSize;
  }
  const AckFrame* ack = sp.acks->GetAckFrame(now, !hasOther);
  if (!ack && !hasOther) return 0;

  PacketNumber pn = sp.nextPn;
  std::size_t pnLen = PacketNumberLen(pn, sp.largestAcked);
  Writer w(out, cap);
  sealSourceCount_ = 0;
  std::size_t lenOff = 0;
  if (idx == 2) {
    WriteShortHeader(w, dcid_, writePhase_, pn, pnLen);
  } else {
    lenOff = WriteLongHeader(w, idx == 0 ? PacketType::Initial : PacketType::Handshake, kVersion1, dcid_,
                             ownCids_[0].cid, idx == 0 && isClient_ ? token_.data() : nullptr,
                             idx == 0 && isClient_ ? token_.size() : 0, pn, pnLen);
  }
  if (!w.Ok()) return 0;
  std::size_t hdrLen = w.Len();
  SentPacket& rec = NewSent(sp, pn);
  if (ack) {
    std::size_t maxAck = std::min<std::size_t>(w.Left() - kAeadTagLen, hasOther ? 256 : 1000);
    WriteAckFrame(w, *ack, 3, maxAck);
    rec.largestAckedInside = ack->LargestAcked();
  }
  if (idx < 2) {
    std::uint64_t off;
    std::size_t len;
    bool fin, isNew;
    while (w.Left() > kAeadTagLen + 16 &&
           sp.cryptoSend.Next(w.Left() - kAeadTagLen - 16, ~0ull, off, len, fin, isNew)) {
      w.Varint(kCrypto);
      w.Varint(off);
      w.Varint(len);
      std::uint8_t* dst = w.Reserve(len);
      if (!dst) break;
      sp.cryptoSend.Copy(off, dst, len);
      rec.frames.push_back(SentFrame{kFCrypto, false, static_cast<std::uint32_t>(len), 0, off});
      rec.ackEliciting = true;
    }
    if (probing && !rec.ackEliciting) {
      w.Varint(kPing);
      rec.ackEliciting = true;
    }
  } else {
    BuildAppPayload(w, rec, now, ccOk);
  }
  std::size_t payload = w.Len() - hdrLen;
  if (payload == 0) {
    rec.pn = -1;
    return 0;
  }
  // Enough bytes for the header protection sample, and Initial padding.
  std::size_t minPayload = pnLen < 4 ? 4 - pnLen : 0;
  if (padToFull && (isClient_ || rec.ackEliciting)) {
    std::size_t target = std::min(cap, std::max<std::size_t>(1200, maxPacketSize_));
    if (hdrLen + payload + kAeadTagLen < target) minPayload = std::max(minPayload, target - hdrLen - kAeadTagLen);
  }
  if (payload < minPayload) {
    w.Zeros(minPayload - payload);
    payload = minPayload;
  }
  if (!w.Ok() || w.Left() < kAeadTagLen) {
    rec.pn = -1;
    return 0;
  }
  if (idx < 2) PatchLength(out, lenOff, pnLen + payload + kAeadTagLen);
  bool sealed = sp.writeKey.Seal(pn, out, hdrLen, payload, sealSources_, sealSourceCount_);
  sealSourceCount_ = 0;
  if (sealed && idx == 2 && deferHeaderProtection && hpJobCount_ < hpJobs_.size()) {
    hpJobs_[hpJobCount_++] = HeaderKey::Job{out, hdrLen - pnLen, pnLen};
  } else if (!sealed || !sp.writeHp.Protect(out, hdrLen - pnLen, pnLen)) {
    rec.pn = -1;
    return 0;
  }
  std::size_t total = hdrLen + payload + kAeadTagLen;
  if (idx == 2) {
    rec.ecnMarked = txEcn_ == Ecn::Ect0;
    ecn_.OnSent(txEcn_, rec.ackEliciting);
  }
  rec.time = now;
  rec.size = static_cast<std::uint32_t>(total);
  rec.inFlight = rec.ackEliciting;
  sp.nextPn++;
  if (rec.ackEliciting) {
    sp.ackElicitingInFlight++;
    bytesInFlight_ += static_cast<ByteCount>(total);
    sp.lastAckElicitingSent = lastAckElicitingSent_ = now;
    if (!ackElicitingSinceRecv_) {
      ackElicitingSinceRecv_ = true;
      idleStart_ = now;
    }
    if (sp.probesPending > 0) sp.probesPending--;
  } else {
    rec.pn = -1;  // nothing to track for an ACK-only packet
  }
  cc_->OnPacketSent(now, bytesInFlight_, pn, static_cast<ByteCount>(total), rec.ackEliciting);
  if (!isClient_ && !addressValidated_) bytesSentUnvalidated_ += total;
  if (idx == 2) packetsInWritePhase_++;
  packetsSent_++;
  ackEliciting = rec.ackEliciting;
  return total;
}

void ConnectionEngine::SendPackets(TxBatch& out, Time now) {
  pacingTimer_ = Time{};
  // Packets are built straight into pooled buffers: full-size 1-RTT packets
  // are gathered in one batch buffer and leave as segments of one send.
  const bool tunnel = settings_.enableTunnelOptimizations;
  packetBuffer* b = nullptr;
  std::size_t batch = 0, segSize = 0, segments = 0;
  Ecn batchEcn = Ecn::NotEct;  // segments of one batch share the IP header's codepoint
  // Headers of the batch's packets are protected together just before it
  // goes. Should that fail, the batch is not sent (its packets count as
  // lost), since a packet must never leave unprotected.
  auto flush = [&]() {
    if (batch) {
      if (ProtectPendingHeaders()) {
        b->SetLen(batch);
        out.Push(peer_, peerLocal_, b, segSize, batchEcn);
      } else {
        b->Release();
      }
      b = nullptr;
    }
    batch = 0;
    segSize = 0;
    segments = 0;
  };
  bool handshakeSpaces = !spaces_[0].discarded || !spaces_[1].discarded;
  for (int datagrams = 0; datagrams < 256; datagrams++) {
    // Room for the batch so far and one more datagram of the largest size.
    if (out.Room() < batch + kMaxUdpPayload) {
      flush();
      if (out.Room() < kMaxUdpPayload) {
        writeAgain_ = true;
        break;
      }
    }
    if (handshakeComplete_) MaybeInitiateKeyUpdate();
    if (!cc_->HasPacingBudget(now) && spaces_[2].probesPending == 0 && cc_->CanSend(bytesInFlight_)) {
      // Only ACKs may go now; data waits for the pacer.
      pacingTimer_ = cc_->TimeUntilSend(bytesInFlight_);
      if (pacingTimer_ != Time{} && pacingTimer_ <= now) pacingTimer_ = Time{};
    }
    bool paced = pacingTimer_ != Time{};
    if (handshakeSpaces && (!spaces_[0].discarded || !spaces_[1].discarded)) {
      // Packets of several spaces coalesced in one datagram.
      flush();
      txEcn_ = Ecn::NotEct;  // coalesced handshake datagrams go unmarked
      packetBuffer* d = getPacketBuffer();
      std::size_t size = 0;
      for (int idx = 0; idx < 3; idx++) {
        bool ae = false;
        if (maxPacketSize_ - size < 64) break;
        std::size_t n = BuildPacket(idx, d->Data() + size, maxPacketSize_ - size, now, idx == 0, idx == 2 && paced, ae);
        if (n && idx == 1 && isClient_ && !spaces_[0].discarded) {
          // Sending in Handshake packets ends the client's use of Initial keys.
          d->SetLen(size + n);
          out.Push(peer_, peerLocal_, d, 0);
          d = getPacketBuffer();
          size = 0;
          DiscardSpace(0);
          if (out.Room() < kMaxUdpPayload) break;
          continue;
        }
        size += n;
      }
      if (!size) {
        d->Release();
        break;
      }
      d->SetLen(size);
      out.Push(peer_, peerLocal_, d, 0);
      continue;
    }
    if (b && kMaxBatchBytes - batch < kMaxUdpPayload) flush();
    txEcn_ = ecn_.Mark();
    if (batch && txEcn_ != batchEcn) flush();
    batchEcn = txEcn_;
    if (!b) b = getLargePacketBuffer(tunnel);
    bool ae = false;
    std::size_t n = BuildPacket(2, b->Data() + batch, maxPacketSize_, now, false, paced, ae, true);
    if (!n) break;
    if (n > maxPacketSize_ || (batch && n > segSize)) {
      // A size probe, or a packet larger than the batch's segments: the batch
      // goes first, then this packet starts a new one (a probe goes alone).
      // Everything built so far gets its header protection before moving.
      if (!ProtectPendingHeaders()) {
        batch = 0;
        break;
      }
      packetBuffer* nb = n > maxPacketSize_ ? getPacketBuffer() : getLargePacketBuffer(tunnel);
      std::memcpy(nb->Data(), b->Data() + batch, n);
      flush();
      if (b) b->Release();
      b = nb;
      if (n > maxPacketSize_) {
        b->SetLen(n);
        out.Push(peer_, peerLocal_, b, 0, batchEcn);
        b = nullptr;
        continue;
      }
    }
    if (segSize == 0) segSize = n;
    batch += n;
    segments++;
    // Segments share one size; a shorter one may only end the batch.
    if (n < segSize || batch + maxPacketSize_ > kMaxBatchBytes || segments == kMaxBatchSegments) flush();
    if (datagrams == 255) writeAgain_ = true;  // more may be waiting: come back at once
  }
  flush();
  if (b) b->Release();
  hpJobCount_ = 0;
  SetLossTimer();
}

}  // namespace lk::quic
