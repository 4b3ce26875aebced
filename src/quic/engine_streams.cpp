// Streams and flow control.
#include "quic/engine_internal.h"

namespace lk::quic {

// ---------------------------------------------------------------------------
// Streams and flow control

ConnectionEngine::StreamState* ConnectionEngine::NewStream(std::uint64_t id) {
  auto st = std::make_unique<StreamState>();
  StreamState* s = st.get();
  s->id = id;
  bool local = StreamIsLocal(id, isClient_);
  bool bidi = StreamIsBidi(id);
  // A stream has a send side when it is bidirectional or we opened it, and a receive side when it
  // is bidirectional or the peer opened it; a peer-opened unidirectional stream, for example, only
  // receives.
  s->hasSend = bidi || local;
  s->hasRecv = bidi || !local;
  // A side the stream lacks starts in its final state, so MaybeFinishStream waits only on the side
  // that exists.
  if (!s->hasSend) s->sendState = SendState::DataRecvd;
  if (!s->hasRecv) s->recvState = RecvState::DataRead;
  s->recvWindow = s->recvLimit = settings_.initialStreamReceiveWindow;
  // Until the peer's parameters arrive, sendMax keeps its default. The peer names its limits from
  // its own side, so a bidirectional stream we opened takes the peer's BidiRemote limit and one
  // the peer opened takes BidiLocal.
  if (havePeerParams_) {
    if (!bidi) s->sendMax = peerParams_.initialMaxStreamDataUni;
    else if (local) s->sendMax = peerParams_.initialMaxStreamDataBidiRemote;
    else s->sendMax = peerParams_.initialMaxStreamDataBidiLocal;
  }
  // The map owns the state; the returned pointer stays valid until MaybeFinishStream erases the
  // entry.
  streams_[id] = std::move(st);
  return s;
}

// Returns null with err set for a protocol violation, and null with err untouched for a frame on a
// stream that is already gone, which the caller can ignore. err is never cleared here.
ConnectionEngine::StreamState* ConnectionEngine::GetOrOpenPeerStream(std::uint64_t id, bool& err) {
  // Frames of one stream come in runs.
  if (lastFrameStream_ && lastFrameStream_->id == id) return lastFrameStream_;
  auto it = streams_.find(id);
  if (it != streams_.end()) return lastFrameStream_ = it->second.get();
  bool bidi = StreamIsBidi(id);
  // The low two bits give initiator and direction, and the rest is the index within that type: id
  // 9 is index 2, server-initiated, bidirectional.
  std::uint64_t idx = id >> 2;
  if (StreamIsLocal(id, isClient_)) {
    // A local stream with an index we never handed out is an error; one we did open but no longer
    // hold was finished, so its frame is dropped.
    if (idx >= (bidi ? nextBidi_ : nextUni_)) {
      TransportFailure(kStreamStateError, "frame for a stream we have not opened");
      err = true;
    }
    return nullptr;
  }
  // The local limits count allowed streams, so the index must lie below them.
  if (idx >= (bidi ? localMaxBidi_ : localMaxUni_)) {
    TransportFailure(kStreamLimitError, "stream limit exceeded");
    err = true;
    return nullptr;
  }
  std::uint64_t& opened = bidi ? peerOpenedBidi_ : peerOpenedUni_;
  // An index below the opened count was created earlier and has since been erased.
  if (idx < opened) return nullptr;  // finished and forgotten
  // A frame for one peer stream opens every lower-numbered stream of its type as well, each queued
  // for AcceptStream in order: with opened at 1 and index 3, indices 1, 2 and 3 are created.
  for (std::uint64_t i = opened; i <= idx; i++) {
    std::uint64_t sid = (i << 2) | (id & 3);
    NewStream(sid);
    (bidi ? acceptBidi_ : acceptUni_).push_back(sid);
  }
  opened = idx + 1;
  // Wakes the application so pending accepts see the new streams.
  appWake_ = true;
  return streams_[id].get();
}

void ConnectionEngine::MaybeFinishStream(StreamState* s) {
  bool sendDone = s->sendState == SendState::DataRecvd || s->sendState == SendState::ResetRecvd;
  // A read side we stopped stays until its final size is known: bytes still on
  // their way count against the connection window and must be found.
  bool recvDone = s->recvState == RecvState::DataRead ||
                  (s->recvState == RecvState::ResetRead && s->finalSize != ~0ull);
  if (!sendDone || !recvDone) return;
  // Only peer-opened streams count against the peer's limit. Each close raises it so the peer can
  // keep the configured number open: after 5 closes with a setting of 100 the limit becomes 105. A
  // negative setting counts as 0.
  if (!StreamIsLocal(s->id, isClient_)) {
    if (StreamIsBidi(s->id)) {
      peerClosedBidi_++;
      localMaxBidi_ = peerClosedBidi_ + static_cast<std::uint64_t>(std::max<std::int64_t>(0, settings_.maxIncomingStreams));
      maxStreamsBidiPending_ = true;
    } else {
      peerClosedUni_++;
      localMaxUni_ = peerClosedUni_ + static_cast<std::uint64_t>(std::max<std::int64_t>(0, settings_.maxIncomingUniStreams));
      maxStreamsUniPending_ = true;
    }
    // Makes the send pass run so the new MAX_STREAMS goes out.
    writeAgain_ = true;
  }
  // The cached pointers are cleared before the erase frees the state they point to.
  if (lastFrameStream_ == s) lastFrameStream_ = nullptr;
  if (lastSendStream_ == s) lastSendStream_ = nullptr;
  streams_.erase(s->id);
}

void ConnectionEngine::QueueSend(StreamState* s) {
  // The flag keeps each id in sendQueue_ at most once; BuildAppPayload clears it when it drops the
  // id.
  if (s->inSendQueue) return;
  s->inSendQueue = true;
  sendQueue_.push_back(s->id);
}

void ConnectionEngine::QueueCtrl(StreamState* s) {
  // The flag keeps each id in ctrlQueue_ at most once; BuildAppPayload clears it when it takes the
  // id.
  if (s->inCtrlQueue) return;
  s->inCtrlQueue = true;
  ctrlQueue_.push_back(s->id);
}

// Window growth: a receive window is re-announced once the reader has consumed
// half of it. When that happens within two round trips of the previous
// announcement, the reader is keeping up with the link and the window doubles,
// up to the configured maximum (for the connection window, only when the
// window-increase hook allows it).
void ConnectionEngine::MaybeUpdateRecvWindow(StreamState* s) {
  // Only a side that may still receive more data gets a larger limit.
  if (s->recvState != RecvState::Recv) return;
  std::uint64_t read = s->recv.ReadOffset();
  // With a 64 KiB window and a 100 KiB limit, reading to 60 KiB leaves 40 KiB, so nothing happens;
  // at 68 KiB, 32 KiB is left and the limit is re-announced.
  if (s->recvLimit - read > s->recvWindow / 2) return;
  // now_ is set by the callers (StreamRead, StreamStopSending) before they get here.
  Time now = now_;
  if (s->lastWindowUpdate != Time{} && rtt_.HasMeasurement() && now - s->lastWindowUpdate < 2 * rtt_.SmoothedRTT() &&
      s->recvWindow < settings_.maxStreamReceiveWindow) {
    s->recvWindow = std::min(s->recvWindow * 2, settings_.maxStreamReceiveWindow);
  }
  s->lastWindowUpdate = now;
  // The new limit counts from the read offset, not from the old limit.
  s->recvLimit = read + s->recvWindow;
  s->maxStreamDataPending = true;
  // BuildAppPayload writes MAX_STREAM_DATA from the control queue while the side is still
  // receiving.
  QueueCtrl(s);
}

void ConnectionEngine::MaybeUpdateConnWindow() {
  // connConsumed_ counts bytes read plus the unread bytes that stopped streams give back.
  if (connRecvLimit_ - connConsumed_ > connRecvWindow_ / 2) return;
  Time now = now_;
  if (lastConnWindowUpdate_ != Time{} && rtt_.HasMeasurement() && now - lastConnWindowUpdate_ < 2 * rtt_.SmoothedRTT() &&
      connRecvWindow_ < settings_.maxConnectionReceiveWindow) {
    std::uint64_t want = std::min(connRecvWindow_ * 2, settings_.maxConnectionReceiveWindow);
    // The hook gets the size of the increase. A refusal keeps the old window, but the limit is
    // still moved forward and re-announced.
    if (!windowIncrease_ || windowIncrease_(want - connRecvWindow_))
      connRecvWindow_ = want;
  }
  lastConnWindowUpdate_ = now;
  connRecvLimit_ = connConsumed_ + connRecvWindow_;
  maxDataPending_ = true;
}

// Saturates at zero, so a peer limit below what has been sent gives no credit instead of wrapping.
std::uint64_t ConnectionEngine::ConnSendCredit() const { return connSendMax_ > connSent_ ? connSendMax_ - connSent_ : 0; }

// ---------------------------------------------------------------------------
// Application operations

bool ConnectionEngine::OpenStream(bool bidi, std::uint64_t* id) {
  std::uint64_t& next = bidi ? nextBidi_ : nextUni_;
  std::uint64_t max = bidi ? peerMaxBidi_ : peerMaxUni_;
  // Opening fails once the peer's stream limit for the type is used up, or before the handshake
  // completes.
  if (closeErr_ || !handshakeComplete_ || next >= max) return false;
  *id = (next << 2) | (bidi ? 0 : 2) | (isClient_ ? 0 : 1);
  next++;
  StreamState* s = NewStream(*id);
  s->sendState = SendState::Ready;
  return true;
}

// Ids come out in the order GetOrOpenPeerStream created them; a returned stream may already be
// finished.
bool ConnectionEngine::AcceptStream(bool bidi, std::uint64_t* id) {
  auto& q = bidi ? acceptBidi_ : acceptUni_;
  if (q.empty()) return false;
  *id = q.front();
  q.pop_front();
  return true;
}

std::size_t ConnectionEngine::StreamRead(std::uint64_t id, std::uint8_t* buf, std::size_t n, Time now, QuicError* err) {
  now_ = now;
  auto it = streams_.find(id);
  // An unknown id or a stream without a receive side reads as end of stream.
  if (it == streams_.end() || !it->second->hasRecv) {
    *err = QuicError::Make(QuicError::Kind::Eof, "EOF");
    return 0;
  }
  StreamState* s = it->second.get();
  if (s->recvState == RecvState::ResetRecvd || s->recvState == RecvState::ResetRead) {
    // Moving to ResetRead lets MaybeFinishStream drop the stream once its final size is known;
    // every read until then reports the reset again.
    s->recvState = RecvState::ResetRead;
    *err = QuicError::Make(QuicError::Kind::StreamReset,
                           "stream reset by peer with code " + std::to_string(s->peerResetCode), s->peerResetCode, true);
    MaybeFinishStream(s);
    return 0;
  }
  if (s->readStopped) {
    *err = QuicError::Make(QuicError::Kind::WriteClosed, "read side stopped");
    return 0;
  }
  // A zero-length read skips the buffer and falls through to the end-of-stream and close checks.
  std::size_t k = n ? s->recv.Read(buf, n) : 0;
  if (k) {
    // Bytes handed to the caller free room in the connection window.
    connConsumed_ += k;
    bool wasPending = s->maxStreamDataPending || maxDataPending_;
    MaybeUpdateRecvWindow(s);
    MaybeUpdateConnWindow();
    // The send pass is only requested when a window update has newly become pending.
    if (!wasPending && (s->maxStreamDataPending || maxDataPending_)) writeAgain_ = true;
    // When this read reaches the final size, the data is returned now and the stream is erased, so
    // the next call finds no stream and gets EOF.
    if (s->finalSize != ~0ull && s->recv.ReadOffset() == s->finalSize) {
      s->recvState = RecvState::DataRead;
      MaybeFinishStream(s);
    }
    return k;
  }
  if (s->finalSize != ~0ull && s->recv.ReadOffset() == s->finalSize) {
    s->recvState = RecvState::DataRead;
    MaybeFinishStream(s);
    *err = QuicError::Make(QuicError::Kind::Eof, "EOF");
    return 0;
  }
  // With nothing to read and the stream still open, 0 comes back with err untouched unless the
  // connection is closing.
  if (closeErr_) *err = closeErr_;
  return 0;
}

std::size_t ConnectionEngine::StreamWrite(std::uint64_t id, const std::uint8_t* buf, std::size_t n, QuicError* err) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->hasSend) {
    *err = QuicError::Make(QuicError::Kind::WriteClosed, "write on a closed stream");
    return 0;
  }
  StreamState* s = it->second.get();
  // The peer's STOP_SENDING is reported ahead of the state checks.
  if (s->stopSendingReceived) {
    *err = QuicError::Make(QuicError::Kind::StopSending,
                           "stream stopped by peer with code " + std::to_string(s->stopSendingCode), s->stopSendingCode,
                           true);
    return 0;
  }
  if (s->sendState != SendState::Ready && s->sendState != SendState::Send) {
    *err = QuicError::Make(QuicError::Kind::WriteClosed, "write on a closed stream");
    return 0;
  }
  if (closeErr_) {
    *err = closeErr_;
    return 0;
  }
  // Each stream buffers at most kStreamSendBuffer bytes; a write may take part of the input, and 0
  // with no error means the buffer is full.
  std::uint64_t space = kStreamSendBuffer > s->send.Buffered() ? kStreamSendBuffer - s->send.Buffered() : 0;
  if (!space || !n) return 0;
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(space, n));
  s->send.Append(buf, k);
  // The first write moves a Ready stream to Send.
  s->sendState = SendState::Send;
  QueueSend(s);
  writeAgain_ = true;
  return k;
}

// Runs the same checks as StreamWrite without writing anything, so it returns 0 wherever a write
// would fail.
std::size_t ConnectionEngine::StreamSendRoom(std::uint64_t id) const {
  if (closeErr_) return 0;
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->hasSend) return 0;
  const StreamState* s = it->second.get();
  if (s->stopSendingReceived || (s->sendState != SendState::Ready && s->sendState != SendState::Send)) return 0;
  std::uint64_t buffered = s->send.Buffered();
  return buffered < kStreamSendBuffer ? static_cast<std::size_t>(kStreamSendBuffer - buffered) : 0;
}

QuicError ConnectionEngine::StreamCloseWrite(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->hasSend) return QuicError::Make(QuicError::Kind::WriteClosed, "stream closed");
  StreamState* s = it->second.get();
  // In any other send state nothing is queued and no error is returned.
  if (s->sendState == SendState::Ready || s->sendState == SendState::Send) {
    s->send.QueueFin();
    s->sendState = SendState::Send;
    QueueSend(s);
    writeAgain_ = true;
  }
  return {};
}

void ConnectionEngine::StreamReset(std::uint64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->hasSend) return;
  StreamState* s = it->second.get();
  // Nothing is done once all data is acknowledged or a reset has already happened.
  if (s->sendState == SendState::DataRecvd || s->sendState == SendState::ResetSent || s->sendState == SendState::ResetRecvd) return;
  s->sendState = SendState::ResetSent;
  s->resetCode = code;
  s->resetPending = true;
  // Buffered data is dropped; the send pass then removes the stream from the send queue and writes
  // RESET_STREAM from the control queue.
  s->send.Abandon();
  QueueCtrl(s);
  appWake_ = true;
  writeAgain_ = true;
}

void ConnectionEngine::StreamStopSending(std::uint64_t id, std::uint64_t code, Time now) {
  now_ = now;
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->hasRecv) return;
  StreamState* s = it->second.get();
  if (s->readStopped) return;
  s->readStopped = true;
  // STOP_SENDING only goes out while the peer may still send.
  if (s->recvState == RecvState::Recv || s->recvState == RecvState::SizeKnown) {
    s->stopCode = code;
    s->stopSendingPending = true;
    QueueCtrl(s);
  }
  // Nothing more will be read: give the unread bytes back to the connection window.
  std::uint64_t unread = s->highestRecv - s->recv.ReadOffset();
  // Bytes received but never read are credited back: with 5000 received and 3000 read, 2000 return
  // to the connection window.
  connConsumed_ += unread;
  MaybeUpdateConnWindow();
  // MaybeFinishStream keeps the stream until its final size is known.
  s->recvState = RecvState::ResetRead;
  MaybeFinishStream(s);
  appWake_ = true;
  writeAgain_ = true;
}

void ConnectionEngine::StreamSetDeadline(std::uint64_t id, Time rd, Time wd, bool setR, bool setW) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // A zero Time clears the deadline; setR and setW choose which deadline changes.
  if (setR) it->second->readDeadline = rd == Time{} ? kNoDeadline : rd;
  if (setW) it->second->writeDeadline = wd == Time{} ? kNoDeadline : wd;
  appWake_ = true;
}

Time ConnectionEngine::StreamReadDeadline(std::uint64_t id) const {
  auto it = streams_.find(id);
  // An unknown stream reports no deadline.
  return it == streams_.end() ? kNoDeadline : it->second->readDeadline;
}

Time ConnectionEngine::StreamWriteDeadline(std::uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? kNoDeadline : it->second->writeDeadline;
}

// ---------------------------------------------------------------------------
// Datagrams

bool ConnectionEngine::PeerTakesDatagrams() const {
  // The peer's frame size limit is optional; absent or zero means it takes no datagrams.
  return settings_.enableDatagrams && havePeerParams_ && peerParams_.maxDatagramFrameSize &&
         *peerParams_.maxDatagramFrameSize != 0;
}

std::size_t ConnectionEngine::MaxDatagramSize() const {
  if (!PeerTakesDatagrams()) return 0;
  // The packet size confirmed so far less the packet and frame overhead (1243
  // bytes before path MTU discovery at 1280), and the peer's frame limit less
  // the type byte and length field. A peer limit below that overhead leaves
  // room for no payload at all.
  std::uint64_t frame = *peerParams_.maxDatagramFrameSize;
  // This guard keeps the unsigned subtraction below from wrapping.
  if (frame < kDatagramFrameOverhead) return 0;
  // The payload is bounded both by the peer's frame limit and by what fits in one packet.
  return static_cast<std::size_t>(std::min<std::uint64_t>(frame - kDatagramFrameOverhead,
                                                          maxPacketSize_ - kDatagramOverhead));
}

QuicError ConnectionEngine::QueueDatagram(const std::uint8_t* data, std::size_t len, bool* full) {
  *full = false;
  if (closeErr_) return closeErr_;
  if (!PeerTakesDatagrams()) return QuicError::Make(QuicError::Kind::Closed, "datagram support disabled");
  std::size_t max = MaxDatagramSize();
  // Even an empty payload needs the frame's overhead, which a tiny peer limit does not leave.
  if (len > max || *peerParams_.maxDatagramFrameSize < kDatagramFrameOverhead)
    return QuicError::Make(QuicError::Kind::DatagramTooLarge, "DATAGRAM frame too large", max);
  // A full queue is reported through the flag with no error, so the caller can wait and retry.
  if (dgramSend_.size() >= kDatagramSendQueue) {
    *full = true;
    return {};
  }
  // The bytes are copied into the queue; BuildAppPayload sends the oldest first.
  dgramSend_.emplace_back(data, data + len);
  writeAgain_ = true;
  return {};
}

void ConnectionEngine::KeepReceivedDatagrams(bool keep) {
  keepDgramRecv_ = keep;
  // Swapping with an empty deque drops the queued datagrams and frees their memory.
  if (!keep) std::deque<std::vector<std::uint8_t>>().swap(dgramRecv_);
}

bool ConnectionEngine::TakeDatagram(std::vector<std::uint8_t>* out) {
  // Hands out the oldest received datagram, or false when none is queued.
  if (dgramRecv_.empty()) return false;
  *out = std::move(dgramRecv_.front());
  dgramRecv_.pop_front();
  return true;
}

}  // namespace lk::quic
