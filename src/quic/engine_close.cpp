// Closing and draining.
#include "quic/engine_internal.h"

namespace lk::quic {

// ---------------------------------------------------------------------------
// Closing

void ConnectionEngine::TransportFailure(std::uint64_t code, const std::string& reason, std::uint64_t frameType) {
  // Wraps the code and reason into a Transport-kind error and closes with a CONNECTION_CLOSE
  // packet, passing on the type of the frame that caused the failure (0 when none is given).
  CloseLocked(QuicError::Make(QuicError::Kind::Transport, "transport error " + std::to_string(code) + ": " + reason, code),
              true, false, code, frameType, reason);
}

// Only the first close counts: once Closing, Draining or Closed, later calls change nothing. With
// sendClose it builds one close packet and enters Closing; without it, it enters Draining. Either
// way it wakes app and datagram waiters and asks for a write pass.
void ConnectionEngine::CloseLocked(QuicError why, bool sendClose, bool appClose, std::uint64_t code,
                             std::uint64_t frameType, const std::string& reason) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  closeErr_ = why;
  Time now = now_;
  if (sendClose) {
    // One datagram with a CONNECTION_CLOSE in the best space we have keys for.
    closePacket_.assign(maxPacketSize_, 0);
    std::size_t size = 0;
    // Tries 1-RTT (2), then Handshake (1), then Initial (0), and the break below stops after the
    // first usable space, so the datagram holds a single packet.
    for (int idx = 2; idx >= 0; idx--) {
      Space& sp = spaces_[idx];
      if (!sp.hasWrite || sp.discarded) continue;
      // A server may hold 1-RTT write keys before the handshake completes, but it does not close
      // in 1-RTT until then; it falls back to Handshake or Initial instead.
      if (idx == 2 && !handshakeComplete_ && !isClient_) continue;
      PacketNumber pn = sp.nextPn++;
      std::size_t pnLen = PacketNumberLen(pn, sp.largestAcked);
      Writer w(closePacket_.data() + size, closePacket_.size() - size);
      std::size_t lenOff = 0;
      if (idx == 2) WriteShortHeader(w, dcid_, writePhase_, pn, pnLen);
      else lenOff = WriteLongHeader(w, idx == 0 ? PacketType::Initial : PacketType::Handshake, kVersion1, dcid_,
                                    ownCids_[0].cid, nullptr, 0, pn, pnLen);
      std::size_t hdrLen = w.Len();
      std::string r = reason.substr(0, 256);
      bool app = appClose && idx == 2;
      // Outside 1-RTT an application close becomes a transport close with kApplicationError and an
      // empty reason. The application's code and reason are therefore only ever sent in 1-RTT.
      std::uint64_t c = appClose && idx != 2 ? kApplicationError : code;
      WriteConnectionClose(w, app, c, frameType, appClose && idx != 2 ? "" : r.data(), appClose && idx != 2 ? 0 : r.size());
      std::size_t payload = w.Len() - hdrLen;
      // Keeps the packet number plus payload at 4 bytes or more so that header protection has
      // ciphertext to sample. For example, pnLen 1 with payload 2 adds one zero byte, giving
      // payload 3.
      if (payload + pnLen < 4) {
        w.Zeros(4 - payload - pnLen);
        payload = 4 - pnLen;
      }
      // Long headers carry a length placeholder at lenOff, which is filled in here with packet
      // number, payload and AEAD tag.
      if (idx < 2) PatchLength(closePacket_.data() + size, lenOff, pnLen + payload + kAeadTagLen);
      // Sealing must come before header protection, because the mask is drawn from the sealed
      // bytes.
      sp.writeKey.Seal(pn, closePacket_.data() + size, hdrLen, payload);
      sp.writeHp.Protect(closePacket_.data() + size, hdrLen - pnLen, pnLen);
      size += hdrLen + payload + kAeadTagLen;
      break;
    }
    // When no space has write keys, size stays 0: no packet is pending, but the state still
    // becomes Closing.
    closePacket_.resize(size);
    if (size) {
      closePacketPending_ = true;
      lastClosePacket_ = now;
    }
    state_ = State::Closing;
    closeUntil_ = now + 3 * PtoDuration(2);
  } else {
    state_ = State::Draining;
    // Without a close packet the period's end is set to now, so it is already due.
    closeUntil_ = now;
  }
  appWake_ = true;
  dgramWake_ = true;
  writeAgain_ = true;
}

// Used when the peer closed. It keeps three PTOs of silence and, unlike CloseLocked, does not set
// writeAgain_, since nothing is sent.
void ConnectionEngine::EnterDraining(QuicError why) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  closeErr_ = why;
  state_ = State::Draining;
  closeUntil_ = now_ + 3 * PtoDuration(2);
  appWake_ = true;
  dgramWake_ = true;
}

void ConnectionEngine::Finish() {
  state_ = State::Closed;
  finished_ = true;
  // Guarantees a non-empty CloseError once finished, even when the end came without an error.
  if (!closeErr_) closeErr_ = QuicError::Make(QuicError::Kind::Closed, "connection closed");
  appWake_ = true;
  dgramWake_ = true;
}

void ConnectionEngine::CloseWithError(std::uint64_t code, const std::string& reason, Time now) {
  // CloseLocked reads the time from now_, so it must be set first.
  now_ = now;
  CloseLocked(QuicError::Make(QuicError::Kind::Application,
                              "Application error " + std::to_string(code) + " (local)" + (reason.empty() ? "" : ": " + reason),
                              code, false),
              true, true, code, 0, reason);
}

void ConnectionEngine::Abort(const QuicError& why, Time now) {
  now_ = now;
  CloseLocked(why, false, false, 0, 0, "");
}

void ConnectionEngine::EndClosingPeriod(Time now) {
  now_ = now;
  // Only shortens an existing closing or draining period; while the connection is open this does
  // nothing.
  if (state_ == State::Closing || state_ == State::Draining) closeUntil_ = now;
}

}  // namespace lk::quic
