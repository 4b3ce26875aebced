// The frames of one decrypted packet, handled in connection state.
#include "quic/engine_internal.h"

namespace lk::quic {

// Parses the decrypted payload frame by frame and applies each one to connection state. idx is 0
// for Initial, 1 for Handshake and 2 for 1-RTT. It stops at the first frame that fails or closes,
// returning false once the connection has been closed or set to draining. ackEliciting is only
// ever raised, never cleared.
bool ConnectionEngine::HandleFrames(Space& sp, int idx, const std::uint8_t* d, std::size_t n, bool& ackEliciting) {
  Reader r(d, n);
  Frame f;
  Time now = now_;
  while (!r.Empty()) {
    // The peer's ACK delay exponent applies only to 1-RTT once its transport parameters are known;
    // otherwise the default of 3 is used.
    auto err = ParseFrame(r, f, ackScratch_, idx == 2 && havePeerParams_ ? static_cast<std::uint8_t>(peerParams_.ackDelayExponent) : 3);
    if (err) {
      TransportFailure(err.code, err.reason, f.type);
      return false;
    }
    if (idx != 2 && !AllowedInHandshakeSpaces(f.type)) {
      TransportFailure(kProtocolViolation, "frame not allowed in this packet type", f.type);
      return false;
    }
    if (IsAckEliciting(f.type)) ackEliciting = true;
    switch (f.type) {
      case kPadding:
      case kPing:
        break;
      case kAck:
      case kAckEcn:
        if (!HandleAck(idx, ackScratch_, now)) return false;
        break;
      case kCrypto: {
        // Bounds buffered handshake data to kMaxCryptoBuffer bytes past what TLS has already
        // consumed.
        if (f.offset + f.dataLen > sp.cryptoRecv.ReadOffset() + kMaxCryptoBuffer) {
          TransportFailure(kCryptoBufferExceeded, "too much buffered handshake data");
          return false;
        }
        if (sp.cryptoRecv.Push(f.offset, f.data, f.dataLen) == RecvBuffer::PushResult::TooManyGaps) {
          TransportFailure(kInternalError, "too many gaps in received data", f.type);
          return false;
        }
        std::uint8_t buf[4096];
        std::size_t k;
        // Drains the contiguous data in 4096-byte chunks. In 1-RTT the bytes are read and dropped,
        // so the buffer does not keep growing.
        while ((k = sp.cryptoRecv.Read(buf, sizeof buf)) > 0) {
          if (idx == 2) continue;  // post-handshake messages are not used
          int alert = tls_.Provide(LevelOf(idx), buf, k);
          // A TLS alert maps to the crypto error range, kCryptoErrorBase plus the alert number.
          if (alert) {
            TransportFailure(kCryptoErrorBase + static_cast<std::uint64_t>(alert), tls_.ErrorText());
            return false;
          }
        }
        if (tls_.Complete() && !handshakeComplete_) {
          OnHandshakeComplete();
          // OnHandshakeComplete may close the connection, for example over the peer's parameters,
          // so no further frames are handled.
          if (state_ != State::Handshaking && state_ != State::Established) return false;
        }
        break;
      }
      case kNewToken:
        if (!isClient_) {
          TransportFailure(kProtocolViolation, "NEW_TOKEN from a client", f.type);
          return false;
        }
        break;  // tokens are not kept: every connection starts fresh
      case kResetStream: {
        bool e = false;
        StreamState* s = GetOrOpenPeerStream(f.streamId, e);
        // An error here means the connection has already failed. A null stream with no error means
        // the frame is ignored.
        if (e) return false;
        if (!s) break;
        if (!s->hasRecv) {
          TransportFailure(kStreamStateError, "RESET_STREAM for a send-only stream", f.type);
          return false;
        }
        // The final size must equal any size already known, and it must not fall below the highest
        // offset already received.
        if ((s->finalSize != ~0ull && f.finalSize != s->finalSize) || f.finalSize < s->highestRecv) {
          TransportFailure(kFinalSizeError, "final size changed", f.type);
          return false;
        }
        std::uint64_t grown = 0;
        // Growth up to the final size counts against the connection limit. For example,
        // highestRecv 100 and finalSize 150 add 50 to connRecvHighest_.
        if (f.finalSize > s->highestRecv) {
          grown = f.finalSize - s->highestRecv;
          connRecvHighest_ += grown;
          s->highestRecv = f.finalSize;
          if (connRecvHighest_ > connRecvLimit_) {
            TransportFailure(kFlowControlError, "connection flow control exceeded", f.type);
            return false;
          }
        }
        s->finalSize = f.finalSize;
        // A reset after all data arrived (DataRecvd or later) is ignored, unless reading was
        // stopped earlier.
        if (s->recvState == RecvState::Recv || s->recvState == RecvState::SizeKnown) {
          s->recvState = RecvState::ResetRecvd;
          s->peerResetCode = f.errorCode;
          // Unread bytes count as consumed for the connection window.
          connConsumed_ += f.finalSize - s->recv.ReadOffset();
          MaybeUpdateConnWindow();
          appWake_ = true;
        } else if (s->readStopped) {
          // We stopped reading earlier: the bytes the peer sent since then
          // count as consumed, and with the final size known the stream can go.
          connConsumed_ += grown;
          MaybeUpdateConnWindow();
          MaybeFinishStream(s);
        }
        break;
      }
      case kStopSending: {
        bool e = false;
        StreamState* s = GetOrOpenPeerStream(f.streamId, e);
        if (e) return false;
        if (!s) break;
        if (!s->hasSend) {
          TransportFailure(kStreamStateError, "STOP_SENDING for a receive-only stream", f.type);
          return false;
        }
        // Repeats are ignored. Unless the stream is fully acknowledged or already reset, the reply
        // is a RESET_STREAM carrying the peer's code, and unsent data is dropped.
        if (!s->stopSendingReceived) {
          s->stopSendingReceived = true;
          s->stopSendingCode = f.errorCode;
          if (s->sendState != SendState::DataRecvd && s->sendState != SendState::ResetSent &&
              s->sendState != SendState::ResetRecvd) {
            s->sendState = SendState::ResetSent;
            s->resetCode = f.errorCode;
            s->resetPending = true;
            s->send.Abandon();
            QueueCtrl(s);
          }
          appWake_ = true;
        }
        break;
      }
      case kStream:
      case kStream + 1:
      case kStream + 2:
      case kStream + 3:
      case kStream + 4:
      case kStream + 5:
      case kStream + 6:
      case kStream + 7:
        if (!HandleStreamFrame(f)) return false;
        break;
      case kMaxData:
        if (f.value > connSendMax_) {
          // Must be read before raising connSendMax_: only a connection that had no credit has
          // streams that left the queue.
          bool wasBlocked = ConnSendCredit() == 0;
          connSendMax_ = f.value;
          dataBlockedSent_ = false;
          if (wasBlocked) {
            // Streams left the send queue while the connection had no credit.
            for (auto& [id, st] : streams_)
              if (st->hasSend && st->send.HasPending(st->sendMax)) QueueSend(st.get());
          }
        }
        break;
      case kMaxStreamData: {
        bool e = false;
        StreamState* s = GetOrOpenPeerStream(f.streamId, e);
        if (e) return false;
        if (!s) break;
        if (!s->hasSend) {
          TransportFailure(kStreamStateError, "MAX_STREAM_DATA for a receive-only stream", f.type);
          return false;
        }
        // Limits only grow. A smaller or equal value leaves the stream unchanged and does not
        // re-queue it.
        if (f.value > s->sendMax) {
          s->sendMax = f.value;
          s->blockedSent = false;
          if (s->send.HasPending(s->sendMax)) QueueSend(s);
        }
        break;
      }
      case kMaxStreamsBidi:
        // Wakes waiters in OpenStream so they try again under the higher limit.
        if (f.value > peerMaxBidi_) {
          peerMaxBidi_ = f.value;
          appWake_ = true;
        }
        break;
      case kMaxStreamsUni:
        if (f.value > peerMaxUni_) {
          peerMaxUni_ = f.value;
          appWake_ = true;
        }
        break;
      // Blocked signals from the peer need no action here.
      case kDataBlocked:
      case kStreamDataBlocked:
      case kStreamsBlockedBidi:
      case kStreamsBlockedUni:
        break;
      case kNewConnectionId: {
        // dcid_ is the peer's connection ID. A peer using a zero-length ID may not issue new ones.
        if (dcid_.empty()) {
          TransportFailure(kProtocolViolation, "NEW_CONNECTION_ID with a zero-length connection ID", f.type);
          return false;
        }
        bool known = false;
        // A known sequence number with the same ID is a harmless duplicate. With a different ID it
        // is a protocol error.
        for (auto& pc : peerCids_) {
          if (pc.seq == f.seq) {
            if (pc.cid != f.cid) {
              TransportFailure(kProtocolViolation, "connection ID sequence reused", f.type);
              return false;
            }
            known = true;
          }
        }
        // An ID that is already below retire-prior-to is retired at once and never stored. At most
        // 64 retirements may wait.
        if (f.seq < peerRetirePriorTo_) {
          if (retirePending_.size() >= 64) {
            TransportFailure(kConnectionIdLimitError, "too many connection IDs to retire", f.type);
            return false;
          }
          retirePending_.push_back(f.seq);
          break;
        }
        if (!known) {
          PeerCid pc{f.seq, f.cid, {}, true};
          std::memcpy(pc.token, f.resetToken, 16);
          peerCids_.push_back(pc);
        }
        // Raising the threshold retires every stored ID whose sequence number is below it.
        if (f.retirePriorTo > peerRetirePriorTo_) {
          peerRetirePriorTo_ = f.retirePriorTo;
          for (auto it = peerCids_.begin(); it != peerCids_.end();) {
            if (it->seq < peerRetirePriorTo_) {
              retirePending_.push_back(it->seq);
              it = peerCids_.erase(it);
            } else {
              ++it;
            }
          }
        }
        // The count is checked only after retirements, so IDs retired by this same frame do not
        // count against the limit.
        if (peerCids_.size() > kActiveCidLimit) {
          TransportFailure(kConnectionIdLimitError, "too many connection IDs", f.type);
          return false;
        }
        bool currentGone = std::none_of(peerCids_.begin(), peerCids_.end(),
                                        [&](const PeerCid& pc) { return pc.seq == currentPeerSeq_; });
        // When the ID in use was retired, the lowest remaining sequence number takes over. With
        // none left, dcid_ is unchanged.
        if (currentGone && !peerCids_.empty()) {
          auto best = std::min_element(peerCids_.begin(), peerCids_.end(),
                                       [](const PeerCid& a, const PeerCid& b) { return a.seq < b.seq; });
          currentPeerSeq_ = best->seq;
          dcid_ = best->cid;
        }
        break;
      }
      case kRetireConnectionId:
        // Sequence numbers at or above nextOwnSeq_ were never issued by us.
        if (f.seq >= nextOwnSeq_) {
          TransportFailure(kProtocolViolation, "retiring an unknown connection ID", f.type);
          return false;
        }
        RetireConnectionId(f.seq);
        break;
      case kPathChallenge: {
        std::array<std::uint8_t, 8> a;
        std::memcpy(a.data(), f.data, 8);
        // At most 4 responses wait to be sent; further challenges are dropped.
        if (pathResponses_.size() < 4) pathResponses_.push_back(a);
        break;
      }
      case kPathResponse:
        // The path is adopted only while a validation is under way and the echoed 8 bytes match. A
        // server then also starts a fresh congestion controller.
        if (pathValidating_ && CRYPTO_memcmp(f.data, pathChallenge_, 8) == 0) {
          pathValidating_ = false;
          peer_ = pendingPath_;
          peerLocal_ = pendingLocal_;
          ecn_.OnNewPath();
          if (!isClient_) {
            // A fresh controller for each new path, without the tunnel step.
            cc_ = NewController(true);
          }
          migrated_ = true;
        }
        break;
      case kConnectionCloseTransport:
      case kConnectionCloseApp: {
        std::string reason(reinterpret_cast<const char*>(f.data), f.dataLen);
        bool app = f.type == kConnectionCloseApp;
        std::string msg = app ? "Application error " + std::to_string(f.errorCode) + " (remote)"
                              : "transport error " + std::to_string(f.errorCode) + " (remote)";
        if (!reason.empty()) msg += ": " + reason;
        EnterDraining(QuicError::Make(app ? QuicError::Kind::Application : QuicError::Kind::Transport, msg,
                                      f.errorCode, true));
        // After a remote close, the rest of the packet is not handled.
        return false;
      }
      case kHandshakeDone:
        if (!isClient_) {
          TransportFailure(kProtocolViolation, "HANDSHAKE_DONE from a client", f.type);
          return false;
        }
        // Only the first HANDSHAKE_DONE matters: it confirms the handshake and discards the
        // Handshake space.
        if (!handshakeConfirmed_) {
          handshakeConfirmed_ = true;
          DiscardSpace(1);
        }
        break;
      case kDatagram:
      case kDatagramLen:
        if (!settings_.enableDatagrams) {
          TransportFailure(kProtocolViolation, "unexpected DATAGRAM frame", f.type);
          return false;
        }
        // Over the limit we announced (RFC 9221 section 3).
        if (1 + (f.type == kDatagramLen ? VarintLen(f.dataLen) : 0) + f.dataLen >
            localParams_.maxDatagramFrameSize.value_or(0)) {
          TransportFailure(kProtocolViolation, "DATAGRAM frame too large", f.type);
          return false;
        }
        // Datagrams beyond kDatagramRecvQueue, or any arriving while they are not kept, are
        // dropped (and logged only when debugLog is set).
        if (keepDgramRecv_ && dgramRecv_.size() < kDatagramRecvQueue) {
          dgramRecv_.emplace_back(f.data, f.data + f.dataLen);
          dgramWake_ = true;
        } else if (settings_.debugLog) {
          settings_.debugLog("Discarding received DATAGRAM frame (" + std::to_string(f.dataLen) + " bytes payload)");
        }
        break;
      default:
        // Frame types missing from the list above close the connection.
        TransportFailure(kFrameEncodingError, "unknown frame", f.type);
        return false;
    }
  }
  return true;
}

}  // namespace lk::quic
