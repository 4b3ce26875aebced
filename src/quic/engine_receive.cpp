// Receiving: datagrams, packets, decryption, key phases, Retry and version negotiation.
#include "quic/engine_internal.h"

namespace lk::quic {

// ---------------------------------------------------------------------------
// Receiving

void ConnectionEngine::ProcessDatagram(std::uint8_t* data, std::size_t len, const sockaddr_storage& from) {
  // A draining or closed connection reads nothing at all: no packet is parsed and no timer,
  // counter or key changes.
  if (state_ == State::Draining || state_ == State::Closed) return;
  if (state_ == State::Closing) {
    // Answer with the close again, at most once per 50 ms.
    if (!closePacket_.empty() && now_ - lastClosePacket_ >= std::chrono::milliseconds(50)) {
      // Only a flag is set here; the close packet goes out from the send path, and
      // lastClosePacket_ starts the next 50 ms window.
      closePacketPending_ = true;
      lastClosePacket_ = now_;
    }
    return;
  }
  // The whole datagram is counted before parsing, including padding and packets that later fail.
  // This is the receive side of the three-to-one budget that AmplificationLimited checks for a
  // server whose client address is not yet validated.
  if (!isClient_ && !addressValidated_) bytesReceivedUnvalidated_ += len;
  std::size_t off = 0;
  // Walks coalesced packets. A long header carries its own length, so off moves on by
  // h.packetSize. A short header runs to the datagram's end, so the loop stops after it. Example:
  // a 1200-byte datagram holding a 300-byte Initial is parsed again at offset 300.
  while (off < len) {
    std::uint8_t* d = data + off;
    std::size_t n = len - off;
    PacketHeader h;
    // A header that does not parse ends the rest of the datagram, but packets already handled in
    // it stay handled.
    if (ParseHeader(d, n, kCidLen, h) != nullptr) break;
    if (h.type == PacketType::VersionNegotiation) {
      // Version Negotiation counts only for a client that has not yet accepted a packet. In every
      // case nothing after it in the datagram is read.
      if (isClient_ && !receivedAny_) HandleVersionNegotiation(h);
      return;
    }
    if (h.type == PacketType::Retry) {
      if (isClient_) HandleRetry(d, n, h);
      return;
    }
    bool stop = false;
    // The whole datagram is passed along so that a short-header packet that cannot be opened can
    // be checked as a stateless reset, whose token sits in the datagram's last 16 bytes.
    ProcessPacket(d, h.packetSize, h, data, len, from, stop);
    // Stops on a fatal frame or a reset, and also when a frame moved the connection out of the
    // handshaking and established states.
    if (stop || (state_ != State::Handshaking && state_ != State::Established)) return;
    off += h.packetSize;
    if (!h.isLong) break;
  }
}

bool ConnectionEngine::ProcessPacket(std::uint8_t* d, std::size_t n, const PacketHeader& h, std::uint8_t* dgram,
                                     std::size_t dgramLen, const sockaddr_storage& from, bool& stop) {
  // Initial, Handshake and 1-RTT map to spaces 0, 1 and 2; every other type gets -1.
  int idx = SpaceOf(h.type);
  if (idx < 0) return false;  // 0-RTT is not accepted
  Space& sp = spaces_[idx];
  // 1-RTT packets wait for the end of the handshake (RFC 9001 section 5.7),
  // also when their keys are not there yet. A few are kept for then; the peer
  // repeats what it must of the others.
  if (idx == 2 && !handshakeComplete_) {
    // Copies the packet bytes together with the source address, local path and ECN mark so it can
    // be processed later. Once kMaxEarly1Rtt packets are held, or when a packet is larger than
    // kMaxUdpPayload, the packet is dropped.
    if (early1Rtt_.size() < kMaxEarly1Rtt && n <= kMaxUdpPayload) early1Rtt_.push_back(EarlyPacket{{d, d + n}, from, rxLocal_ ? *rxLocal_ : PathSource(), rxEcn_});
    return false;
  }
  // Without read keys, or after they were discarded, the packet cannot be opened. Only a short
  // header can be a stateless reset, so only that case is checked.
  if (!sp.hasRead || sp.discarded) {
    if (!h.isLong) CheckStatelessReset(dgram, dgramLen);
    return false;
  }
  std::uint64_t trunc = 0;
  // Removes header protection in place and yields the truncated packet number and its length in
  // bytes; a length of zero means failure.
  std::size_t pnLen = sp.readHp.Unprotect(d, n, h.pnOffset, trunc);
  if (!pnLen) return false;
  PacketNumber pn = DecodePacketNumber(sp.largestRecv, trunc, pnLen);
  std::size_t hdrLen = h.pnOffset + pnLen;
  PacketKey* key = &sp.readKey;
  // The key phase bit is read only after header protection was removed above.
  bool phase = (d[0] & 0x04) != 0;
  bool nextPhase = false;
  // A flipped phase bit on a 1-RTT packet means one of two things, and readPhaseStart_ tells them
  // apart. Example: the phase began at 1000. Packet 990 with the other bit uses appReadPrev_,
  // while packet 1005 tries appReadNext_.
  if (idx == 2 && phase != readPhase_) {
    if (hasPrevRead_ && pn < readPhaseStart_) {
      key = &appReadPrev_;
    } else {
      key = &appReadNext_;
      nextPhase = true;
    }
  }
  // A failed open leaves all state untouched. A short-header packet that fails may still be a
  // stateless reset, which ends the datagram.
  if (!key->Ready() || !key->Open(pn, d, hdrLen, n - hdrLen)) {
    if (!h.isLong && CheckStatelessReset(dgram, dgramLen)) stop = true;
    return false;
  }
  // Reserved bits are checked only after authentication, so an unauthenticated packet cannot close
  // the connection. The mask is 0x0c for long headers and 0x18 for short ones.
  if ((d[0] & (h.isLong ? 0x0c : 0x18)) != 0) {
    TransportFailure(kProtocolViolation, "reserved bits set");
    stop = true;
    return false;
  }
  // Rotation happens only once the next-phase key has actually opened a packet. The current keys
  // become the previous ones, kept until three PTOs from now. The next keys become current, and a
  // new next key is derived so that a further update can also be received.
  if (idx == 2 && nextPhase) {
    auto nextRead = NextKeyPhaseSecret(appSuite_, appReadSecret_);
    appReadPrev_.Init(appSuite_, appReadSecret_, false);
    hasPrevRead_ = true;
    prevReadUntil_ = now_ + 3 * PtoDuration(2);
    appReadSecret_ = nextRead;
    sp.readKey.Init(appSuite_, appReadSecret_, false);
    appReadNext_.Init(appSuite_, NextKeyPhaseSecret(appSuite_, appReadSecret_), false);
    readPhase_ = phase;
    readPhaseStart_ = pn;
    // When our write phase already matches, this packet answers an update we started, and the
    // write keys stay as they are.
    if (writePhase_ != readPhase_) {
      // The peer started the update: follow it.
      appWriteSecret_ = NextKeyPhaseSecret(appSuite_, appWriteSecret_);
      sp.writeKey.Init(appSuite_, appWriteSecret_, true);
      writePhase_ = readPhase_;
      // writePhaseStart_ marks the first packet sent under the new write keys; OnPacketAcked
      // compares acknowledged numbers against it.
      writePhaseStart_ = sp.nextPn;
      packetsInWritePhase_ = 0;
      keyUpdates_++;
    }
  }
  // Duplicates are dropped before any frame is read and before largestRecv moves.
  if (sp.acks->IsPotentiallyDuplicate(pn)) return false;
  if (pn > sp.largestRecv) sp.largestRecv = pn;
  // Only the first Initial a client accepts sets the destination ID. Long-header packets after it
  // must carry the same source ID.
  if (isClient_ && idx == 0 && !receivedAny_) {
    // The server's chosen connection ID replaces our random first destination.
    dcid_ = h.scid;
    peerScid_ = h.scid;
    peerCids_.clear();
    peerCids_.push_back(PeerCid{0, h.scid, {}, false});
  }
  if (isClient_ && h.isLong && h.scid != peerScid_) return false;
  receivedAny_ = true;
  // A server that opens a Handshake packet knows the client holds the handshake keys, which proves
  // the client's address. Initial space is dropped at that point.
  if (!isClient_ && idx == 1) {
    // Also where a Retry token validated the address at the first Initial:
    // kept Initial keys would answer a late Initial of the client for the
    // rest of the connection, coalesced with its short-header packets.
    addressValidated_ = true;
    DiscardSpace(0);
  }
  bool ackEliciting = false;
  std::size_t payloadLen = n - hdrLen - kAeadTagLen;
  if (payloadLen == 0) {
    TransportFailure(kProtocolViolation, "packet without frames");
    stop = true;
    return false;
  }
  // A false return means a frame raised a connection error. The packet is then not recorded for
  // acknowledgement.
  if (!HandleFrames(sp, idx, d + hdrLen, payloadLen, ackEliciting)) {
    stop = true;
    return false;
  }
  // Once the space is discarded, its acknowledgement state is no longer used, so the packet is not
  // recorded there.
  if (spaces_[idx].discarded) return true;  // the frames completed this space
  // Path changes are learned only from the newest packet, so a reordered older packet from a
  // previous address cannot start validation.
  if (pn == sp.largestRecv) {
    // The newest packet from the current peer address tells where the path
    // ends on our side (a socket bound to every address learns it here).
    if (rxLocal_ && *rxLocal_ != peerLocal_ && SameAddr(from, peer_)) peerLocal_ = *rxLocal_;
    if (idx == 2) MaybeValidateNewPath(from, now_);
  }
  // Only packets that passed every check reach the ACK tracker and restart the idle timer.
  sp.acks->ReceivedPacket(pn, rxEcn_, now_, ackEliciting);
  packetsReceived_++;
  lastReceived_ = now_;
  idleStart_ = now_;
  ackElicitingSinceRecv_ = false;
  return true;
}

void ConnectionEngine::HandleVersionNegotiation(const PacketHeader& h) {
  // The packet must echo our first connection ID as its destination and the original destination
  // as its source; any other packet is ignored.
  if (h.dcid != ownCids_[0].cid || h.scid != originalDcid_) return;
  for (std::size_t i = 0; i < h.versionCount; i++) {
    const std::uint8_t* v = h.versions + 4 * i;
    // Each listed version is a 4-byte big-endian value.
    std::uint32_t ver = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
    if (ver == kVersion1) return;  // ours is listed: the packet is bogus
  }
  CloseLocked(QuicError::Make(QuicError::Kind::VersionNegotiation, "no compatible QUIC version"), false, false, 0, 0, "");
}

void ConnectionEngine::HandleRetry(const std::uint8_t* d, std::size_t n, const PacketHeader& h) {
  // A Retry is accepted once only, before any other packet, and only with a non-empty token and a
  // source ID that differs from the current destination.
  if (retried_ || receivedAny_ || h.tokenLen == 0 || h.scid == dcid_) return;
  if (h.dcid != ownCids_[0].cid) return;
  // The integrity tag covers the original destination ID, which binds the Retry to this connection
  // attempt.
  if (!VerifyRetryIntegrity(originalDcid_, d, n)) return;
  retried_ = true;
  retryScid_ = h.scid;
  token_.assign(h.token, h.token + h.tokenLen);
  dcid_ = h.scid;
  std::vector<std::uint8_t> client, server;
  // Initial keys are derived from the destination ID, so moving to the Retry's ID needs new keys
  // in both directions.
  InitialSecrets(dcid_, client, server);
  Space& sp = spaces_[0];
  sp.readKey.Init(CipherSuite::Aes128Gcm, server, false);
  sp.readHp.Init(CipherSuite::Aes128Gcm, server);
  sp.writeKey.Init(CipherSuite::Aes128Gcm, client, true);
  sp.writeHp.Init(CipherSuite::Aes128Gcm, client);
  // Everything sent in Initial packets so far goes again under the new keys.
  for (PacketNumber pn = sp.ringLo; pn < sp.nextPn; pn++) {
    SentPacket* s = FindSent(sp, pn);
    if (!s) continue;
    // Old records leave the flight count. Only their CRYPTO ranges are queued again; other frames
    // in them are not.
    if (s->inFlight) {
      bytesInFlight_ -= s->size;
      if (s->ackEliciting) sp.ackElicitingInFlight--;
    }
    for (auto& f : s->frames)
      if (f.kind == kFCrypto) sp.cryptoSend.OnLost(f.b, f.len, false);
    // A pn of -1 frees the slot. Every slot below nextPn ends up freed, so AdvanceRingLo moves
    // ringLo up to nextPn.
    s->pn = -1;
  }
  AdvanceRingLo(sp);
}

bool ConnectionEngine::CheckStatelessReset(const std::uint8_t* d, std::size_t n) {
  // Below 21 bytes a datagram cannot hold the 16-byte token plus the minimum bytes that come
  // before it.
  if (n < 21) return false;
  // The token is the final 16 bytes of the datagram; CRYPTO_memcmp compares in constant time.
  const std::uint8_t* tok = d + n - 16;
  for (const auto& pc : peerCids_) {
    if (pc.hasToken && CRYPTO_memcmp(pc.token, tok, 16) == 0) {
      EnterDraining(QuicError::Make(QuicError::Kind::StatelessReset, "received a stateless reset"));
      closeUntil_ = now_;
      return true;
    }
  }
  return false;
}

bool ConnectionEngine::HandleStreamFrame(const Frame& f) {
  bool e = false;
  // e reports an error while opening a peer stream, and the caller stops. A null stream with no
  // error means the stream is gone, and the frame is ignored.
  StreamState* s = GetOrOpenPeerStream(f.streamId, e);
  if (e) return false;
  if (!s) return true;
  if (!s->hasRecv) {
    TransportFailure(kStreamStateError, "STREAM frame for a send-only stream", f.type);
    return false;
  }
  std::uint64_t end = f.offset + f.dataLen;
  // The check uses the frame's end, not its length: offset 1000 with 500 bytes needs recvLimit of
  // at least 1500.
  if (end > s->recvLimit) {
    TransportFailure(kFlowControlError, "stream flow control exceeded", f.type);
    return false;
  }
  // ~0ull means the final size is not known yet. Once it is known, no data may pass it, and a
  // repeated FIN must carry the same size.
  if (s->finalSize != ~0ull && (end > s->finalSize || (f.fin && end != s->finalSize))) {
    TransportFailure(kFinalSizeError, "data beyond the final size", f.type);
    return false;
  }
  if (f.fin) {
    if (end < s->highestRecv) {
      TransportFailure(kFinalSizeError, "final size below received data", f.type);
      return false;
    }
    s->finalSize = end;
    if (s->recvState == RecvState::Recv) s->recvState = RecvState::SizeKnown;
  }
  bool discarding = s->recvState == RecvState::ResetRecvd || s->recvState == RecvState::ResetRead || s->readStopped;
  // Connection credit is charged only for growth of the highest offset, so overlapping or repeated
  // data is not counted twice. Example: highestRecv 1000 and a frame ending at 1500 add 500 to
  // connRecvHighest_.
  if (end > s->highestRecv) {
    std::uint64_t grown = end - s->highestRecv;
    connRecvHighest_ += grown;
    s->highestRecv = end;
    if (connRecvHighest_ > connRecvLimit_) {
      TransportFailure(kFlowControlError, "connection flow control exceeded", f.type);
      return false;
    }
    // Nobody will read these bytes: they are consumed as they arrive, or the
    // peer's connection credit would shrink by them for good.
    if (discarding) {
      connConsumed_ += grown;
      MaybeUpdateConnWindow();
    }
  }
  if (discarding) {
    // When a stopped reader already knows the final size, the stream may be finishable.
    if (s->readStopped && s->finalSize != ~0ull) MaybeFinishStream(s);
    return true;
  }
  // Data goes into the stream's reassembly buffer; too many holes end the connection.
  if (s->recv.Push(f.offset, f.data, f.dataLen, rxBuf_, rxBufRef_) == RecvBuffer::PushResult::TooManyGaps) {
    TransportFailure(kInternalError, "too many gaps in received data", f.type);
    return false;
  }
  // All data up to the final size is present once the read offset plus the readable bytes reach
  // it.
  if (s->recvState == RecvState::SizeKnown && s->recv.ReadOffset() + s->recv.Readable() == s->finalSize)
    s->recvState = RecvState::DataRecvd;
  streamWake_ = true;
  return true;
}

bool ConnectionEngine::CheckPeerParams() {
  if (!tls_.HavePeerParams()) {
    TransportFailure(kTransportParameterError, "missing transport parameters");
    return false;
  }
  const auto& raw = tls_.PeerParams();
  if (const char* why = DecodeTransportParams(raw.data(), raw.size(), isClient_, peerParams_)) {
    TransportFailure(kTransportParameterError, why);
    return false;
  }
  // Ties the negotiated parameters to the connection IDs actually seen in packets.
  if (*peerParams_.initialScid != peerScid_) {
    TransportFailure(kTransportParameterError, "initial_source_connection_id mismatch");
    return false;
  }
  if (isClient_) {
    if (*peerParams_.originalDcid != originalDcid_) {
      TransportFailure(kTransportParameterError, "original_destination_connection_id mismatch");
      return false;
    }
    // retry_source_connection_id must be present exactly when a Retry was accepted, and must then
    // equal that Retry's source ID.
    if (retried_ != peerParams_.retryScid.has_value() || (retried_ && *peerParams_.retryScid != retryScid_)) {
      TransportFailure(kTransportParameterError, "retry_source_connection_id mismatch");
      return false;
    }
    // The server's reset token belongs to its handshake connection ID, held at index 0.
    if (peerParams_.statelessResetToken && !peerCids_.empty()) {
      std::memcpy(peerCids_[0].token, peerParams_.statelessResetToken->data(), 16);
      peerCids_[0].hasToken = true;
    }
  }
  havePeerParams_ = true;
  peerMaxBidi_ = peerParams_.initialMaxStreamsBidi;
  peerMaxUni_ = peerParams_.initialMaxStreamsUni;
  connSendMax_ = peerParams_.initialMaxData;
  rtt_.SetMaxAckDelay(std::chrono::milliseconds(peerParams_.maxAckDelayMs));
  // The peer's limit is clamped to kMaxUdpPayload, and the packet size can only shrink here, never
  // below 1200. Example: with maxPacketSize_ at 1452, a peer limit of 1350 gives 1350 and a limit
  // of 1000 gives 1200.
  std::size_t peerMax = static_cast<std::size_t>(std::min<std::uint64_t>(peerParams_.maxUdpPayloadSize, kMaxUdpPayload));
  if (peerMax < maxPacketSize_) maxPacketSize_ = std::max<std::size_t>(peerMax, 1200);
  basePacketSize_ = std::min(basePacketSize_, maxPacketSize_);
  return true;
}

void ConnectionEngine::OnHandshakeComplete() {
  // A failed check has already called TransportFailure, so the handshake is not marked complete.
  if (!CheckPeerParams()) return;
  handshakeComplete_ = true;
  state_ = State::Established;
  // A server confirms the handshake at completion, queues HANDSHAKE_DONE and drops its Handshake
  // keys. A client is not confirmed here.
  if (!isClient_) {
    handshakeConfirmed_ = true;
    handshakeDonePending_ = true;
    DiscardSpace(1);
  }
  // New IDs are offered only now, once the peer's active_connection_id_limit is known.
  IssueConnectionIds();
  appWake_ = true;
}

void ConnectionEngine::DiscardSpace(int idx) {
  Space& sp = spaces_[idx];
  if (sp.discarded) return;
  // Records are freed without loss or acknowledgement handling, so their frames are never sent
  // again; only the flight count drops.
  for (PacketNumber pn = sp.ringLo; pn < sp.nextPn; pn++) {
    SentPacket* s = FindSent(sp, pn);
    if (!s) continue;
    if (s->inFlight) bytesInFlight_ -= s->size;
    s->pn = -1;
  }
  sp.ringLo = sp.nextPn;
  sp.ackElicitingInFlight = 0;
  sp.lossTime = Time{};
  sp.discarded = true;
  sp.hasRead = sp.hasWrite = false;
  sp.readKey.Reset();
  sp.writeKey.Reset();
  // PTO backoff restarts, and the timer is recomputed without this space.
  ptoCount_ = 0;
  SetLossTimer();
}

}  // namespace lk::quic
