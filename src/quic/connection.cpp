#include "quic/connection.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "quic/context_wait.h"
#include "quic/default_recovery.h"
#include "quic/endpoint.h"
#include "quic/packet.h"

namespace lk::quic {

namespace {
constexpr std::size_t kCidLen = 8;
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::uint64_t kActiveCidLimit = 4;
constexpr std::uint64_t kMaxDatagramFrame = 16383;
constexpr std::size_t kDatagramSendQueue = 16384;
constexpr std::size_t kDatagramRecvQueue = 32768;
constexpr std::uint64_t kStreamSendBuffer = 8ull << 20;
constexpr std::uint64_t kMaxCryptoBuffer = 64 * 1024;
constexpr Duration kGranularity = std::chrono::milliseconds(1);
constexpr Duration kAdvertisedMaxAckDelay = std::chrono::milliseconds(26);
// AES-GCM confidentiality limit is 2^23 packets; update well before.
constexpr std::uint64_t kDefaultKeyUpdateInterval = 1ull << 22;

int SpaceOf(PacketType t) {
  switch (t) {
    case PacketType::Initial: return 0;
    case PacketType::Handshake: return 1;
    case PacketType::OneRtt: return 2;
    default: return -1;
  }
}
EncLevel LevelOf(int idx) { return static_cast<EncLevel>(idx); }
bool StreamIsLocal(std::uint64_t id, bool isClient) { return ((id & 1) == 0) == isClient; }
bool StreamIsBidi(std::uint64_t id) { return (id & 2) == 0; }
}  // namespace

Connection::Connection(std::shared_ptr<Endpoint> ep, bool isClient, const Settings& s, const sockaddr_storage& peer,
                       const ConnectionId& dcid, const ConnectionId& peerScid)
    : ep_(std::move(ep)), isClient_(isClient), settings_(s), peer_(peer) {
  created_ = Now();
  lastReceived_ = idleStart_ = created_;
  originalDcid_ = dcid;
  OwnCid first{0, ConnectionId::Random(kCidLen), {}, true};
  ep_->ResetToken(first.cid, first.token);
  ownCids_.push_back(first);
  nextOwnSeq_ = 1;
  if (isClient) {
    dcid_ = dcid;
  } else {
    dcid_ = peerScid;
    peerScid_ = peerScid;
    PeerCid pc{0, peerScid, {}, false};
    peerCids_.push_back(pc);
  }
  maxPacketSize_ = std::clamp<std::size_t>(settings_.initialPacketSize ? settings_.initialPacketSize : 1280, 1200,
                                           kMaxUdpPayload);
  RecoveryParams rp;
  rp.rtt = &rtt_;
  rp.initialPacketSize = static_cast<ByteCount>(maxPacketSize_);
  rp.enableDatagrams = settings_.enableDatagrams;
  rp.enableTunnelOptimizations = settings_.enableTunnelOptimizations;
  rp.now = [] { return Now(); };
  cc_ = settings_.sendAlgorithm ? settings_.sendAlgorithm(rp) : NewNewRenoSender(rp);
  spaces_[0].acks = NewDefaultAckTracker(1, Duration{0}, true);
  spaces_[1].acks = NewDefaultAckTracker(1, Duration{0}, true);
  spaces_[2].acks = settings_.ackTracker ? settings_.ackTracker(rp)
                                          : NewDefaultAckTracker(2, std::chrono::milliseconds(25), false);
  for (auto& sp : spaces_) sp.ring.resize(64);
  sendBuf_.resize(65536);
  rxQueue_.reserve(settings_.receiveQueueLimit);
  rxWork_.reserve(settings_.receiveQueueLimit);

  localMaxBidi_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, settings_.maxIncomingStreams));
  localMaxUni_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, settings_.maxIncomingUniStreams));
  connRecvWindow_ = connRecvLimit_ = settings_.initialConnectionReceiveWindow;

  localParams_.maxIdleTimeoutMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_.maxIdleTimeout).count());
  localParams_.maxUdpPayloadSize = kMaxUdpPayload;
  localParams_.initialMaxData = settings_.initialConnectionReceiveWindow;
  localParams_.initialMaxStreamDataBidiLocal = settings_.initialStreamReceiveWindow;
  localParams_.initialMaxStreamDataBidiRemote = settings_.initialStreamReceiveWindow;
  localParams_.initialMaxStreamDataUni = settings_.initialStreamReceiveWindow;
  localParams_.initialMaxStreamsBidi = localMaxBidi_;
  localParams_.initialMaxStreamsUni = localMaxUni_;
  localParams_.ackDelayExponent = 3;
  localParams_.maxAckDelayMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kAdvertisedMaxAckDelay).count());
  localParams_.disableActiveMigration = true;
  localParams_.activeConnectionIdLimit = kActiveCidLimit;
  localParams_.initialScid = ownCids_[0].cid;
  if (!isClient) {
    localParams_.originalDcid = originalDcid_;
    localParams_.statelessResetToken = std::vector<std::uint8_t>(ownCids_[0].token, ownCids_[0].token + 16);
  }
  if (settings_.enableDatagrams) localParams_.maxDatagramFrameSize = kMaxDatagramFrame;
}

Connection::~Connection() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

bool Connection::Start(std::string* err) {
  std::unique_lock<std::mutex> l(mu_);
  std::vector<std::uint8_t> client, server;
  InitialSecrets(originalDcid_, client, server);
  auto& sp = spaces_[0];
  sp.readKey.Init(CipherSuite::Aes128Gcm, isClient_ ? server : client, false);
  sp.readHp.Init(CipherSuite::Aes128Gcm, isClient_ ? server : client);
  sp.writeKey.Init(CipherSuite::Aes128Gcm, isClient_ ? client : server, true);
  sp.writeHp.Init(CipherSuite::Aes128Gcm, isClient_ ? client : server);
  sp.hasRead = sp.hasWrite = true;
  if (!tls_.Init(isClient_, settings_.tls, EncodeTransportParams(localParams_), this, err)) return false;
  if (isClient_) {
    int alert = tls_.Start();
    if (alert) {
      if (err) *err = tls_.ErrorText();
      return false;
    }
  }
  for (const auto& c : ownCids_) ep_->AddRoute(c.cid, shared_from_this());
  if (!isClient_) ep_->AddRoute(originalDcid_, shared_from_this());
  auto self = shared_from_this();
  thread_ = std::thread([self] { self->Run(); });
  return true;
}

// ---------------------------------------------------------------------------
// TLS

void Connection::OnTlsSecrets(EncLevel level, CipherSuite suite, const std::uint8_t* rd, const std::uint8_t* wr,
                              std::size_t len) {
  int idx = static_cast<int>(level);
  Space& sp = spaces_[idx];
  if (rd) {
    std::vector<std::uint8_t> s(rd, rd + len);
    sp.readKey.Init(suite, s, false);
    sp.readHp.Init(suite, s);
    sp.hasRead = true;
    if (level == EncLevel::App) {
      appSuite_ = suite;
      appReadSecret_ = s;
      appReadNext_.Init(suite, NextKeyPhaseSecret(suite, s), false);
    }
  }
  if (wr) {
    std::vector<std::uint8_t> s(wr, wr + len);
    sp.writeKey.Init(suite, s, true);
    sp.writeHp.Init(suite, s);
    sp.hasWrite = true;
    if (level == EncLevel::App) {
      appSuite_ = suite;
      appWriteSecret_ = s;
    }
  }
}

void Connection::OnTlsData(EncLevel level, const std::uint8_t* data, std::size_t len) {
  spaces_[static_cast<int>(level)].cryptoSend.Append(data, len);
}

// ---------------------------------------------------------------------------
// Run loop

bool Connection::Enqueue(RxPacket* p) {
  std::lock_guard<std::mutex> l(qmu_);
  if (rxQueue_.size() >= settings_.receiveQueueLimit) return false;
  rxQueue_.push_back(p);
  if (rxQueue_.size() == 1) qcv_.notify_one();
  return true;
}

void Connection::WakeLoop() {
  {
    std::lock_guard<std::mutex> l(qmu_);
    wake_ = true;
  }
  qcv_.notify_one();
}

void Connection::Run() {
  Time next;
  {
    std::lock_guard<std::mutex> l(mu_);
    SendPackets(Now());
    next = NextTimer(Now());
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> l(qmu_);
      auto pred = [&] { return !rxQueue_.empty() || wake_; };
      if (next == kNoDeadline) qcv_.wait(l, pred);
      else qcv_.wait_until(l, next, pred);
      std::swap(rxQueue_, rxWork_);
      wake_ = false;
    }
    bool done;
    {
      std::lock_guard<std::mutex> l(mu_);
      Time now = Now();
      for (RxPacket* p : rxWork_) ProcessDatagram(p);
      if (handshakeComplete_ && !early1Rtt_.empty()) {
        auto early = std::move(early1Rtt_);
        early1Rtt_.clear();
        for (auto& e : early) ProcessDatagram(e.get());
      }
      now = Now();
      if (state_ == State::Handshaking || state_ == State::Established) {
        if (!handshakeComplete_ && now - created_ >= settings_.handshakeIdleTimeout) {
          CloseLocked(QuicError::Make(QuicError::Kind::HandshakeTimeout, "timeout: handshake did not complete in time"),
                      false, false, 0, 0, "");
        } else if (handshakeComplete_ && now - idleStart_ >= IdleTimeout()) {
          CloseLocked(QuicError::Make(QuicError::Kind::IdleTimeout, "timeout: no recent network activity"), false,
                      false, 0, 0, "");
        }
      }
      if (state_ == State::Handshaking || state_ == State::Established) {
        if (lossTimer_ != Time{} && now >= lossTimer_) OnLossTimer(now);
        if (pathValidating_ && now - pathChallengeSent_ >= 3 * PtoDuration(2)) {
          if (pathChallenges_ < 3) SendPathChallenge(now);
          else pathValidating_ = false;  // the new address never answered: stay on the old one
        }
        if (hasPrevRead_ && now >= prevReadUntil_) {
          appReadPrev_.Reset();
          hasPrevRead_ = false;
        }
        if (handshakeComplete_ && settings_.keepAlivePeriod > Duration::zero()) {
          Duration period = std::min(settings_.keepAlivePeriod, IdleTimeout() / 2);
          if (now - std::max(lastReceived_, lastAckElicitingSent_) >= period) pingPending_ = true;
        }
        SendPackets(now);
      } else if ((state_ == State::Closing || state_ == State::Draining) && now >= closeUntil_) {
        Finish();
      }
      done = finished_;
      next = NextTimer(now);
    }
    ep_->Recycle(rxWork_);
    if (done) break;
  }
  ep_->OnConnectionFinished(this);
}

Time Connection::NextTimer(Time now) {
  if (finished_) return now;
  if (state_ == State::Closing || state_ == State::Draining) return closeUntil_;
  Time t = handshakeComplete_ ? idleStart_ + IdleTimeout() : created_ + settings_.handshakeIdleTimeout;
  if (lossTimer_ != Time{}) t = std::min(t, lossTimer_);
  Time a = spaces_[2].acks->GetAlarmTimeout();
  if (a != Time{} && spaces_[2].hasWrite) t = std::min(t, a);
  if (pacingTimer_ != Time{}) t = std::min(t, pacingTimer_);
  if (hasPrevRead_) t = std::min(t, prevReadUntil_);
  if (pathValidating_) t = std::min(t, pathChallengeSent_ + 3 * PtoDuration(2));
  if (handshakeComplete_ && settings_.keepAlivePeriod > Duration::zero()) {
    Duration period = std::min(settings_.keepAlivePeriod, IdleTimeout() / 2);
    t = std::min(t, std::max(lastReceived_, lastAckElicitingSent_) + period);
  }
  return t;
}

Duration Connection::IdleTimeout() const {
  Duration local = settings_.maxIdleTimeout;
  Duration peer = std::chrono::milliseconds(peerParams_.maxIdleTimeoutMs);
  Duration t = local;
  if (havePeerParams_ && peerParams_.maxIdleTimeoutMs && (local == Duration::zero() || peer < local)) t = peer;
  if (t == Duration::zero()) t = std::chrono::hours(24 * 365);
  return std::max(t, 3 * PtoDuration(2));
}

Duration Connection::PtoDuration(int idx) const { return rtt_.PTO(idx == 2 && handshakeComplete_); }

// ---------------------------------------------------------------------------
// Receiving

void Connection::ProcessDatagram(RxPacket* p) {
  if (state_ == State::Draining || state_ == State::Closed) return;
  if (state_ == State::Closing) {
    // Answer with the close again, at most once per 50 ms.
    if (!closePacket_.empty() && p->rcvTime - lastClosePacket_ >= std::chrono::milliseconds(50)) {
      ep_->Send(peer_, closePacket_.data(), closePacket_.size(), 0);
      lastClosePacket_ = p->rcvTime;
    }
    return;
  }
  if (!isClient_ && !addressValidated_) bytesReceivedUnvalidated_ += p->len;
  std::size_t off = 0;
  while (off < p->len) {
    std::uint8_t* d = p->data + off;
    std::size_t n = p->len - off;
    PacketHeader h;
    if (ParseHeader(d, n, kCidLen, h) != nullptr) break;
    if (h.type == PacketType::VersionNegotiation) {
      if (isClient_ && !receivedAny_) HandleVersionNegotiation(h);
      return;
    }
    if (h.type == PacketType::Retry) {
      if (isClient_) HandleRetry(d, n, h);
      return;
    }
    bool stop = false;
    ProcessPacket(d, h.packetSize, h, p, stop);
    if (stop || (state_ != State::Handshaking && state_ != State::Established)) return;
    off += h.packetSize;
    if (!h.isLong) break;
  }
}

bool Connection::ProcessPacket(std::uint8_t* d, std::size_t n, const PacketHeader& h, RxPacket* p, bool& stop) {
  int idx = SpaceOf(h.type);
  if (idx < 0) return false;  // 0-RTT is not accepted
  Space& sp = spaces_[idx];
  // 1-RTT packets wait for the end of the handshake (RFC 9001 section 5.7),
  // also when their keys are not there yet. A few are kept for then; the peer
  // repeats what it must of the others.
  if (idx == 2 && !handshakeComplete_) {
    if (early1Rtt_.size() < kMaxEarly1Rtt && n <= RxPacket::kCap) {
      auto copy = std::make_unique<RxPacket>();
      std::memcpy(copy->data, d, n);
      copy->len = n;
      copy->from = p->from;
      copy->rcvTime = p->rcvTime;
      early1Rtt_.push_back(std::move(copy));
    }
    return false;
  }
  if (!sp.hasRead || sp.discarded) {
    if (!h.isLong) CheckStatelessReset(p->data, p->len);
    return false;
  }
  std::uint64_t trunc = 0;
  std::size_t pnLen = sp.readHp.Unprotect(d, n, h.pnOffset, trunc);
  if (!pnLen) return false;
  PacketNumber pn = DecodePacketNumber(sp.largestRecv, trunc, pnLen);
  std::size_t hdrLen = h.pnOffset + pnLen;
  PacketKey* key = &sp.readKey;
  bool phase = (d[0] & 0x04) != 0;
  bool nextPhase = false;
  if (idx == 2 && phase != readPhase_) {
    if (hasPrevRead_ && pn < readPhaseStart_) {
      key = &appReadPrev_;
    } else {
      key = &appReadNext_;
      nextPhase = true;
    }
  }
  if (!key->Ready() || !key->Open(pn, d, hdrLen, n - hdrLen)) {
    if (!h.isLong && CheckStatelessReset(p->data, p->len)) stop = true;
    return false;
  }
  if ((d[0] & (h.isLong ? 0x0c : 0x18)) != 0) {
    TransportFailure(kProtocolViolation, "reserved bits set");
    stop = true;
    return false;
  }
  if (idx == 2 && nextPhase) {
    auto nextRead = NextKeyPhaseSecret(appSuite_, appReadSecret_);
    appReadPrev_.Init(appSuite_, appReadSecret_, false);
    hasPrevRead_ = true;
    prevReadUntil_ = Now() + 3 * PtoDuration(2);
    appReadSecret_ = nextRead;
    sp.readKey.Init(appSuite_, appReadSecret_, false);
    appReadNext_.Init(appSuite_, NextKeyPhaseSecret(appSuite_, appReadSecret_), false);
    readPhase_ = phase;
    readPhaseStart_ = pn;
    if (writePhase_ != readPhase_) {
      // The peer started the update: follow it.
      appWriteSecret_ = NextKeyPhaseSecret(appSuite_, appWriteSecret_);
      sp.writeKey.Init(appSuite_, appWriteSecret_, true);
      writePhase_ = readPhase_;
      writePhaseStart_ = sp.nextPn;
      packetsInWritePhase_ = 0;
      keyUpdates_++;
    }
  }
  if (sp.acks->IsPotentiallyDuplicate(pn)) return false;
  if (pn > sp.largestRecv) sp.largestRecv = pn;
  if (isClient_ && idx == 0 && !receivedAny_) {
    // The server's chosen connection ID replaces our random first destination.
    dcid_ = h.scid;
    peerScid_ = h.scid;
    peerCids_.clear();
    peerCids_.push_back(PeerCid{0, h.scid, {}, false});
  }
  if (isClient_ && h.isLong && h.scid != peerScid_) return false;
  receivedAny_ = true;
  if (!isClient_ && idx == 1 && !addressValidated_) {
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
  if (!HandleFrames(sp, idx, d + hdrLen, payloadLen, ackEliciting)) {
    stop = true;
    return false;
  }
  if (spaces_[idx].discarded) return true;  // the frames completed this space
  if (idx == 2 && pn == sp.largestRecv) MaybeValidateNewPath(p->from, p->rcvTime);
  sp.acks->ReceivedPacket(pn, Ecn::NotEct, p->rcvTime, ackEliciting);
  packetsReceived_++;
  lastReceived_ = p->rcvTime;
  idleStart_ = p->rcvTime;
  ackElicitingSinceRecv_ = false;
  return true;
}

void Connection::HandleVersionNegotiation(const PacketHeader& h) {
  if (h.dcid != ownCids_[0].cid || h.scid != originalDcid_) return;
  for (std::size_t i = 0; i < h.versionCount; i++) {
    const std::uint8_t* v = h.versions + 4 * i;
    std::uint32_t ver = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
    if (ver == kVersion1) return;  // ours is listed: the packet is bogus
  }
  CloseLocked(QuicError::Make(QuicError::Kind::VersionNegotiation, "no compatible QUIC version"), false, false, 0, 0, "");
}

void Connection::HandleRetry(const std::uint8_t* d, std::size_t n, const PacketHeader& h) {
  if (retried_ || receivedAny_ || h.tokenLen == 0 || h.scid == dcid_) return;
  if (h.dcid != ownCids_[0].cid) return;
  if (!VerifyRetryIntegrity(originalDcid_, d, n)) return;
  retried_ = true;
  retryScid_ = h.scid;
  token_.assign(h.token, h.token + h.tokenLen);
  dcid_ = h.scid;
  std::vector<std::uint8_t> client, server;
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
    if (s->inFlight) {
      bytesInFlight_ -= s->size;
      if (s->ackEliciting) sp.ackElicitingInFlight--;
    }
    for (auto& f : s->frames)
      if (f.kind == kFCrypto) sp.cryptoSend.OnLost(f.b, f.len, false);
    s->pn = -1;
  }
  AdvanceRingLo(sp);
}

bool Connection::CheckStatelessReset(const std::uint8_t* d, std::size_t n) {
  if (n < 21) return false;
  const std::uint8_t* tok = d + n - 16;
  for (const auto& pc : peerCids_) {
    if (pc.hasToken && CRYPTO_memcmp(pc.token, tok, 16) == 0) {
      EnterDraining(QuicError::Make(QuicError::Kind::StatelessReset, "received a stateless reset"));
      closeUntil_ = Now();
      return true;
    }
  }
  return false;
}

bool Connection::HandleFrames(Space& sp, int idx, const std::uint8_t* d, std::size_t n, bool& ackEliciting) {
  Reader r(d, n);
  Frame f;
  Time now = Now();
  while (!r.Empty()) {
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
        if (f.offset + f.dataLen > sp.cryptoRecv.ReadOffset() + kMaxCryptoBuffer) {
          TransportFailure(kCryptoBufferExceeded, "too much buffered handshake data");
          return false;
        }
        sp.cryptoRecv.Push(f.offset, f.data, f.dataLen);
        std::uint8_t buf[4096];
        std::size_t k;
        while ((k = sp.cryptoRecv.Read(buf, sizeof buf)) > 0) {
          if (idx == 2) continue;  // post-handshake messages are not used
          int alert = tls_.Provide(LevelOf(idx), buf, k);
          if (alert) {
            TransportFailure(kCryptoErrorBase + static_cast<std::uint64_t>(alert), tls_.ErrorText());
            return false;
          }
        }
        if (tls_.Complete() && !handshakeComplete_) {
          OnHandshakeComplete();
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
        if (e) return false;
        if (!s) break;
        if (!s->hasRecv) {
          TransportFailure(kStreamStateError, "RESET_STREAM for a send-only stream", f.type);
          return false;
        }
        if ((s->finalSize != ~0ull && f.finalSize != s->finalSize) || f.finalSize < s->highestRecv) {
          TransportFailure(kFinalSizeError, "final size changed", f.type);
          return false;
        }
        if (f.finalSize > s->highestRecv) {
          connRecvHighest_ += f.finalSize - s->highestRecv;
          s->highestRecv = f.finalSize;
          if (connRecvHighest_ > connRecvLimit_) {
            TransportFailure(kFlowControlError, "connection flow control exceeded", f.type);
            return false;
          }
        }
        s->finalSize = f.finalSize;
        if (s->recvState == RecvState::Recv || s->recvState == RecvState::SizeKnown) {
          s->recvState = RecvState::ResetRecvd;
          s->peerResetCode = f.errorCode;
          // Unread bytes count as consumed for the connection window.
          connConsumed_ += f.finalSize - s->recv.ReadOffset();
          MaybeUpdateConnWindow();
          appCv_.notify_all();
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
          appCv_.notify_all();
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
        if (f.value > s->sendMax) {
          s->sendMax = f.value;
          s->blockedSent = false;
          if (s->send.HasPending(s->sendMax)) QueueSend(s);
        }
        break;
      }
      case kMaxStreamsBidi:
        if (f.value > peerMaxBidi_) {
          peerMaxBidi_ = f.value;
          appCv_.notify_all();
        }
        break;
      case kMaxStreamsUni:
        if (f.value > peerMaxUni_) {
          peerMaxUni_ = f.value;
          appCv_.notify_all();
        }
        break;
      case kDataBlocked:
      case kStreamDataBlocked:
      case kStreamsBlockedBidi:
      case kStreamsBlockedUni:
        break;
      case kNewConnectionId: {
        if (dcid_.empty()) {
          TransportFailure(kProtocolViolation, "NEW_CONNECTION_ID with a zero-length connection ID", f.type);
          return false;
        }
        bool known = false;
        for (auto& pc : peerCids_) {
          if (pc.seq == f.seq) {
            if (pc.cid != f.cid) {
              TransportFailure(kProtocolViolation, "connection ID sequence reused", f.type);
              return false;
            }
            known = true;
          }
        }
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
        if (peerCids_.size() > kActiveCidLimit) {
          TransportFailure(kConnectionIdLimitError, "too many connection IDs", f.type);
          return false;
        }
        bool currentGone = std::none_of(peerCids_.begin(), peerCids_.end(),
                                        [&](const PeerCid& pc) { return pc.seq == currentPeerSeq_; });
        if (currentGone && !peerCids_.empty()) {
          auto best = std::min_element(peerCids_.begin(), peerCids_.end(),
                                       [](const PeerCid& a, const PeerCid& b) { return a.seq < b.seq; });
          currentPeerSeq_ = best->seq;
          dcid_ = best->cid;
        }
        break;
      }
      case kRetireConnectionId:
        if (f.seq >= nextOwnSeq_) {
          TransportFailure(kProtocolViolation, "retiring an unknown connection ID", f.type);
          return false;
        }
        RetireConnectionId(f.seq);
        break;
      case kPathChallenge: {
        std::array<std::uint8_t, 8> a;
        std::memcpy(a.data(), f.data, 8);
        if (pathResponses_.size() < 4) pathResponses_.push_back(a);
        break;
      }
      case kPathResponse:
        if (pathValidating_ && CRYPTO_memcmp(f.data, pathChallenge_, 8) == 0) {
          pathValidating_ = false;
          {
            std::lock_guard<std::mutex> l(peerMu_);
            peer_ = pendingPath_;
          }
          if (!migrated_ && !isClient_) {
            // A fresh controller for the new path, without the tunnel step.
            RecoveryParams rp;
            rp.rtt = &rtt_;
            rp.initialPacketSize = static_cast<ByteCount>(maxPacketSize_);
            rp.enableDatagrams = settings_.enableDatagrams;
            rp.enableTunnelOptimizations = settings_.enableTunnelOptimizations;
            rp.isPathMigrationReset = true;
            rp.now = [] { return Now(); };
            cc_ = settings_.sendAlgorithm ? settings_.sendAlgorithm(rp) : NewNewRenoSender(rp);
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
        return false;
      }
      case kHandshakeDone:
        if (!isClient_) {
          TransportFailure(kProtocolViolation, "HANDSHAKE_DONE from a client", f.type);
          return false;
        }
        if (!handshakeConfirmed_) {
          handshakeConfirmed_ = true;
          DiscardSpace(1);
        }
        break;
      case kDatagram:
      case kDatagramLen:
        if (!settings_.enableDatagrams || f.dataLen > kMaxDatagramFrame) {
          TransportFailure(kProtocolViolation, "unexpected DATAGRAM frame", f.type);
          return false;
        }
        if (dgramRecv_.size() < kDatagramRecvQueue) {
          dgramRecv_.emplace_back(f.data, f.data + f.dataLen);
          dgramCv_.notify_all();
        }
        break;
      default:
        TransportFailure(kFrameEncodingError, "unknown frame", f.type);
        return false;
    }
  }
  return true;
}

bool Connection::HandleStreamFrame(const Frame& f) {
  bool e = false;
  StreamState* s = GetOrOpenPeerStream(f.streamId, e);
  if (e) return false;
  if (!s) return true;
  if (!s->hasRecv) {
    TransportFailure(kStreamStateError, "STREAM frame for a send-only stream", f.type);
    return false;
  }
  std::uint64_t end = f.offset + f.dataLen;
  if (end > s->recvLimit) {
    TransportFailure(kFlowControlError, "stream flow control exceeded", f.type);
    return false;
  }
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
  if (end > s->highestRecv) {
    connRecvHighest_ += end - s->highestRecv;
    s->highestRecv = end;
    if (connRecvHighest_ > connRecvLimit_) {
      TransportFailure(kFlowControlError, "connection flow control exceeded", f.type);
      return false;
    }
  }
  if (s->recvState == RecvState::ResetRecvd || s->recvState == RecvState::ResetRead || s->readStopped) return true;
  if (s->recv.Push(f.offset, f.data, f.dataLen) == RecvBuffer::PushResult::TooManyGaps) {
    TransportFailure(kInternalError, "too many gaps in received data", f.type);
    return false;
  }
  if (s->recvState == RecvState::SizeKnown && s->recv.ReadOffset() + s->recv.Readable() == s->finalSize)
    s->recvState = RecvState::DataRecvd;
  appCv_.notify_all();
  return true;
}

bool Connection::CheckPeerParams() {
  if (!tls_.HavePeerParams()) {
    TransportFailure(kTransportParameterError, "missing transport parameters");
    return false;
  }
  const auto& raw = tls_.PeerParams();
  if (const char* why = DecodeTransportParams(raw.data(), raw.size(), isClient_, peerParams_)) {
    TransportFailure(kTransportParameterError, why);
    return false;
  }
  if (*peerParams_.initialScid != peerScid_) {
    TransportFailure(kTransportParameterError, "initial_source_connection_id mismatch");
    return false;
  }
  if (isClient_) {
    if (*peerParams_.originalDcid != originalDcid_) {
      TransportFailure(kTransportParameterError, "original_destination_connection_id mismatch");
      return false;
    }
    if (retried_ != peerParams_.retryScid.has_value() || (retried_ && *peerParams_.retryScid != retryScid_)) {
      TransportFailure(kTransportParameterError, "retry_source_connection_id mismatch");
      return false;
    }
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
  std::size_t peerMax = static_cast<std::size_t>(std::min<std::uint64_t>(peerParams_.maxUdpPayloadSize, kMaxUdpPayload));
  if (peerMax < maxPacketSize_) maxPacketSize_ = std::max<std::size_t>(peerMax, 1200);
  return true;
}

void Connection::OnHandshakeComplete() {
  if (!CheckPeerParams()) return;
  handshakeComplete_ = true;
  state_ = State::Established;
  if (!isClient_) {
    handshakeConfirmed_ = true;
    handshakeDonePending_ = true;
    DiscardSpace(1);
    ep_->OnHandshakeDone(shared_from_this());
  }
  IssueConnectionIds();
  appCv_.notify_all();
}

void Connection::DiscardSpace(int idx) {
  Space& sp = spaces_[idx];
  if (sp.discarded) return;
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
  ptoCount_ = 0;
  SetLossTimer();
}

void Connection::IssueConnectionIds() {
  std::uint64_t limit = std::min<std::uint64_t>(peerParams_.activeConnectionIdLimit, kActiveCidLimit);
  auto self = shared_from_this();
  while (ownCids_.size() < limit) {
    OwnCid c{nextOwnSeq_++, ConnectionId::Random(kCidLen), {}, false};
    ep_->ResetToken(c.cid, c.token);
    ownCids_.push_back(c);
    ep_->AddRoute(c.cid, self);
    newCidPending_.push_back(c.seq);
  }
}

void Connection::RetireConnectionId(std::uint64_t seq) {
  for (auto it = ownCids_.begin(); it != ownCids_.end(); ++it) {
    if (it->seq == seq) {
      ep_->RemoveRoute(it->cid);
      ownCids_.erase(it);
      IssueConnectionIds();
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Loss recovery (RFC 9002)

Connection::SentPacket& Connection::NewSent(Space& sp, PacketNumber pn) {
  if (static_cast<std::size_t>(pn - sp.ringLo) >= sp.ring.size()) {
    std::vector<SentPacket> bigger(sp.ring.size() * 2);
    for (auto& s : sp.ring)
      if (s.pn >= 0) std::swap(bigger[static_cast<std::size_t>(s.pn) & (bigger.size() - 1)], s);
    sp.ring.swap(bigger);
  }
  SentPacket& s = sp.ring[static_cast<std::size_t>(pn) & (sp.ring.size() - 1)];
  s.pn = pn;
  s.frames.clear();
  s.ackEliciting = s.inFlight = s.pmtuProbe = false;
  s.largestAckedInside = -1;
  return s;
}

Connection::SentPacket* Connection::FindSent(Space& sp, PacketNumber pn) {
  if (pn < sp.ringLo || pn >= sp.nextPn) return nullptr;
  SentPacket& s = sp.ring[static_cast<std::size_t>(pn) & (sp.ring.size() - 1)];
  return s.pn == pn ? &s : nullptr;
}

void Connection::AdvanceRingLo(Space& sp) {
  while (sp.ringLo < sp.nextPn && sp.ring[static_cast<std::size_t>(sp.ringLo) & (sp.ring.size() - 1)].pn != sp.ringLo)
    sp.ringLo++;
}

bool Connection::HandleAck(int idx, const AckFrame& ack, Time now) {
  Space& sp = spaces_[idx];
  PacketNumber largest = ack.LargestAcked();
  if (largest >= sp.nextPn) {
    TransportFailure(kProtocolViolation, "acknowledgement of an unsent packet", kAck);
    return false;
  }
  ByteCount prior = bytesInFlight_;
  bool newlyAckEliciting = false;
  SentPacket* largestPkt = FindSent(sp, largest);
  Time largestSent = largestPkt ? largestPkt->time : Time{};
  bool any = false;
  for (auto it = ack.ranges.rbegin(); it != ack.ranges.rend(); ++it) {
    PacketNumber lo = std::max(it->smallest, sp.ringLo), hi = std::min(it->largest, sp.nextPn - 1);
    for (PacketNumber pn = lo; pn <= hi; pn++) {
      SentPacket* s = FindSent(sp, pn);
      if (!s) continue;
      any = true;
      if (s->ackEliciting) newlyAckEliciting = true;
      if (s->inFlight) cc_->OnPacketAcked(pn, s->size, prior, now);
      OnPacketAcked(idx, *s);
      if (state_ != State::Handshaking && state_ != State::Established) return false;
    }
  }
  if (largest > sp.largestAcked) sp.largestAcked = largest;
  if (any && largestSent != Time{} && newlyAckEliciting) {
    Duration ackDelay = idx == 2 ? std::min<Duration>(ack.delay, handshakeConfirmed_ ? rtt_.MaxAckDelay() : ack.delay)
                                 : Duration{0};
    rtt_.UpdateRTT(now - largestSent, ackDelay);
    cc_->MaybeExitSlowStart();
  }
  AdvanceRingLo(sp);
  if (any) {
    DetectLoss(idx, now);
    ptoCount_ = 0;
    SetLossTimer();
  }
  return true;
}

void Connection::OnPacketAcked(int idx, SentPacket& s) {
  Space& sp = spaces_[idx];
  if (s.inFlight) {
    bytesInFlight_ -= s.size;
    if (s.ackEliciting) sp.ackElicitingInFlight--;
  }
  if (s.pmtuProbe && maxPacketSize_ < s.size) {
    maxPacketSize_ = s.size;
    cc_->SetMaxDatagramSize(static_cast<ByteCount>(maxPacketSize_));
  }
  if (idx == 2 && s.largestAckedInside >= 0) sp.acks->IgnoreBelow(s.largestAckedInside);
  if (idx == 2 && updateAwaitingAck_ && s.pn >= writePhaseStart_) updateAwaitingAck_ = false;
  for (const SentFrame& f : s.frames) {
    switch (f.kind) {
      case kFStream: {
        auto it = streams_.find(f.a);
        if (it == streams_.end()) break;
        StreamState* st = it->second.get();
        st->send.OnAcked(f.b, f.len, f.fin);
        if (st->sendState == SendState::DataSent && st->send.AllAcked()) {
          st->sendState = SendState::DataRecvd;
          appCv_.notify_all();
          MaybeFinishStream(st);
        } else if (f.len) {
          appCv_.notify_all();  // buffer space freed for writers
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

void Connection::OnPacketLost(int idx, SentPacket& s) {
  Space& sp = spaces_[idx];
  packetsLost_++;
  ByteCount prior = bytesInFlight_;
  if (s.inFlight) {
    bytesInFlight_ -= s.size;
    if (s.ackEliciting) sp.ackElicitingInFlight--;
    if (!s.pmtuProbe) cc_->OnCongestionEvent(s.pn, s.size, prior);
  }
  for (const SentFrame& f : s.frames) {
    switch (f.kind) {
      case kFStream: {
        auto it = streams_.find(f.a);
        if (it == streams_.end()) break;
        StreamState* st = it->second.get();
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
        if (it != streams_.end() && it->second->recvState != RecvState::ResetRecvd &&
            it->second->recvState != RecvState::ResetRead) {
          it->second->stopSendingPending = true;
          QueueCtrl(it->second.get());
        }
        break;
      }
      case kFMaxData: maxDataPending_ = true; break;
      case kFMaxStreamData: {
        auto it = streams_.find(f.a);
        if (it != streams_.end() && (it->second->recvState == RecvState::Recv)) {
          it->second->maxStreamDataPending = true;
          QueueCtrl(it->second.get());
        }
        break;
      }
      case kFMaxStreamsBidi: maxStreamsBidiPending_ = true; break;
      case kFMaxStreamsUni: maxStreamsUniPending_ = true; break;
      case kFNewCid:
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

void Connection::DetectLoss(int idx, Time now) {
  Space& sp = spaces_[idx];
  sp.lossTime = Time{};
  if (sp.largestAcked < 0) return;
  Duration base = std::max(rtt_.LatestRTT(), rtt_.SmoothedRTT());
  if (!rtt_.HasMeasurement()) base = std::chrono::milliseconds(333);
  Duration lossDelay = std::max<Duration>(base * 9 / 8, kGranularity);
  Time lostSendTime = now - lossDelay;
  for (PacketNumber pn = sp.ringLo; pn < sp.largestAcked; pn++) {
    SentPacket* s = FindSent(sp, pn);
    if (!s) continue;
    if (s->time <= lostSendTime || sp.largestAcked >= pn + 3) {
      OnPacketLost(idx, *s);
    } else {
      Time t = s->time + lossDelay;
      if (sp.lossTime == Time{} || t < sp.lossTime) sp.lossTime = t;
    }
  }
  AdvanceRingLo(sp);
}

void Connection::SetLossTimer() {
  lossTimer_ = Time{};
  for (auto& sp : spaces_) {
    if (sp.lossTime != Time{} && (lossTimer_ == Time{} || sp.lossTime < lossTimer_)) lossTimer_ = sp.lossTime;
  }
  if (lossTimer_ != Time{}) return;
  if (!isClient_ && !addressValidated_ && AmplificationLimited(1)) return;
  bool anyInFlight = false;
  for (int i = 0; i < 3; i++) {
    Space& sp = spaces_[i];
    if (sp.discarded || sp.ackElicitingInFlight <= 0) continue;
    if (i == 2 && !handshakeComplete_) continue;
    anyInFlight = true;
    Time t = sp.lastAckElicitingSent + PtoDuration(i) * (1 << std::min(ptoCount_, 16));
    if (lossTimer_ == Time{} || t < lossTimer_) lossTimer_ = t;
  }
  if (!anyInFlight && isClient_ && !handshakeComplete_) {
    lossTimer_ = Now() + PtoDuration(0) * (1 << std::min(ptoCount_, 16));
  }
}

void Connection::OnLossTimer(Time now) {
  for (int i = 0; i < 3; i++) {
    if (spaces_[i].lossTime != Time{} && spaces_[i].lossTime <= now) {
      DetectLoss(i, now);
      SetLossTimer();
      return;
    }
  }
  // Probe time-out: send up to two probes in the space whose timer fired.
  ptoCount_++;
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
  if (which < 0) which = spaces_[1].hasWrite && !spaces_[1].discarded ? 1 : (spaces_[0].discarded ? 2 : 0);
  Space& sp = spaces_[which];
  sp.probesPending = 2;
  if (which < 2) {
    // Resend the unacknowledged handshake data with the probes.
    if (sp.cryptoSend.Next() > sp.cryptoSend.AckedBelow())
      sp.cryptoSend.OnLost(sp.cryptoSend.AckedBelow(), static_cast<std::size_t>(sp.cryptoSend.Next() - sp.cryptoSend.AckedBelow()), false);
  }
  SetLossTimer();
  if (lossTimer_ == Time{} || lossTimer_ <= now) lossTimer_ = now + PtoDuration(which) * (1 << std::min(ptoCount_, 16));
}

bool Connection::AmplificationLimited(std::size_t n) const {
  return !isClient_ && !addressValidated_ && bytesSentUnvalidated_ + n > 3 * bytesReceivedUnvalidated_;
}

// ---------------------------------------------------------------------------
// Streams and flow control

Connection::StreamState* Connection::NewStream(std::uint64_t id) {
  auto st = std::make_unique<StreamState>();
  StreamState* s = st.get();
  s->id = id;
  bool local = StreamIsLocal(id, isClient_);
  bool bidi = StreamIsBidi(id);
  s->hasSend = bidi || local;
  s->hasRecv = bidi || !local;
  if (!s->hasSend) s->sendState = SendState::DataRecvd;
  if (!s->hasRecv) s->recvState = RecvState::DataRead;
  s->recvWindow = s->recvLimit = settings_.initialStreamReceiveWindow;
  if (havePeerParams_) {
    if (!bidi) s->sendMax = peerParams_.initialMaxStreamDataUni;
    else if (local) s->sendMax = peerParams_.initialMaxStreamDataBidiRemote;
    else s->sendMax = peerParams_.initialMaxStreamDataBidiLocal;
  }
  streams_[id] = std::move(st);
  return s;
}

Connection::StreamState* Connection::GetOrOpenPeerStream(std::uint64_t id, bool& err) {
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second.get();
  bool bidi = StreamIsBidi(id);
  std::uint64_t idx = id >> 2;
  if (StreamIsLocal(id, isClient_)) {
    if (idx >= (bidi ? nextBidi_ : nextUni_)) {
      TransportFailure(kStreamStateError, "frame for a stream we have not opened");
      err = true;
    }
    return nullptr;
  }
  if (idx >= (bidi ? localMaxBidi_ : localMaxUni_)) {
    TransportFailure(kStreamLimitError, "stream limit exceeded");
    err = true;
    return nullptr;
  }
  std::uint64_t& opened = bidi ? peerOpenedBidi_ : peerOpenedUni_;
  if (idx < opened) return nullptr;  // finished and forgotten
  for (std::uint64_t i = opened; i <= idx; i++) {
    std::uint64_t sid = (i << 2) | (id & 3);
    NewStream(sid);
    (bidi ? acceptBidi_ : acceptUni_).push_back(sid);
  }
  opened = idx + 1;
  appCv_.notify_all();
  return streams_[id].get();
}

void Connection::MaybeFinishStream(StreamState* s) {
  bool sendDone = s->sendState == SendState::DataRecvd || s->sendState == SendState::ResetRecvd;
  bool recvDone = s->recvState == RecvState::DataRead || s->recvState == RecvState::ResetRead;
  if (!sendDone || !recvDone) return;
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
    WakeLoop();
  }
  streams_.erase(s->id);
}

void Connection::QueueSend(StreamState* s) {
  if (s->inSendQueue) return;
  s->inSendQueue = true;
  sendQueue_.push_back(s->id);
}

void Connection::QueueCtrl(StreamState* s) {
  if (s->inCtrlQueue) return;
  s->inCtrlQueue = true;
  ctrlQueue_.push_back(s->id);
}

// Window growth: a receive window is re-announced once the reader has consumed
// half of it. When that happens within two round trips of the previous
// announcement, the reader is keeping up with the link and the window doubles,
// up to the configured maximum (for the connection window, only when the
// window-increase hook allows it).
void Connection::MaybeUpdateRecvWindow(StreamState* s) {
  if (s->recvState != RecvState::Recv) return;
  std::uint64_t read = s->recv.ReadOffset();
  if (s->recvLimit - read > s->recvWindow / 2) return;
  Time now = Now();
  if (s->lastWindowUpdate != Time{} && rtt_.HasMeasurement() && now - s->lastWindowUpdate < 2 * rtt_.SmoothedRTT() &&
      s->recvWindow < settings_.maxStreamReceiveWindow) {
    s->recvWindow = std::min(s->recvWindow * 2, settings_.maxStreamReceiveWindow);
  }
  s->lastWindowUpdate = now;
  s->recvLimit = read + s->recvWindow;
  s->maxStreamDataPending = true;
  QueueCtrl(s);
}

void Connection::MaybeUpdateConnWindow() {
  if (connRecvLimit_ - connConsumed_ > connRecvWindow_ / 2) return;
  Time now = Now();
  if (lastConnWindowUpdate_ != Time{} && rtt_.HasMeasurement() && now - lastConnWindowUpdate_ < 2 * rtt_.SmoothedRTT() &&
      connRecvWindow_ < settings_.maxConnectionReceiveWindow) {
    std::uint64_t want = std::min(connRecvWindow_ * 2, settings_.maxConnectionReceiveWindow);
    if (!settings_.allowConnectionWindowIncrease || settings_.allowConnectionWindowIncrease(*this, want - connRecvWindow_))
      connRecvWindow_ = want;
  }
  lastConnWindowUpdate_ = now;
  connRecvLimit_ = connConsumed_ + connRecvWindow_;
  maxDataPending_ = true;
}

std::uint64_t Connection::ConnSendCredit() const { return connSendMax_ > connSent_ ? connSendMax_ - connSent_ : 0; }

// ---------------------------------------------------------------------------
// Sending

bool Connection::HasAppDataToSend() const {
  if (handshakeDonePending_ || !pathResponses_.empty() || maxDataPending_ || maxStreamsBidiPending_ ||
      maxStreamsUniPending_ || !newCidPending_.empty() || !retirePending_.empty() || !ctrlQueue_.empty() ||
      pingPending_ || !dgramSend_.empty())
    return true;
  return !sendQueue_.empty();
}

void Connection::MaybeInitiateKeyUpdate() {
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

std::size_t Connection::BuildAppPayload(Writer& w, SentPacket& rec, Time now, bool allowData) {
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
  while (!dgramSend_.empty()) {
    auto& dg = dgramSend_.front();
    std::size_t need = 1 + VarintLen(dg.size()) + dg.size();
    if (need > room()) {
      if (w.Len() == start && need > maxPacketSize_) {
        dgramSend_.pop_front();  // can never fit
        dgramCv_.notify_all();
        continue;
      }
      break;
    }
    WriteDatagramFrame(w, dg.data(), dg.size(), true);
    dgramSend_.pop_front();
    dgramCv_.notify_all();
    rec.ackEliciting = true;
  }
  if (allowData) {
    std::size_t rounds = sendQueue_.size();
    while (!sendQueue_.empty() && room() > 24 && rounds-- > 0) {
      std::uint64_t id = sendQueue_.front();
      auto it = streams_.find(id);
      if (it == streams_.end()) {
        sendQueue_.pop_front();
        continue;
      }
      StreamState* s = it->second.get();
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
      s->send.Copy(off, dst, len);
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

std::size_t Connection::BuildPacket(int idx, std::uint8_t* out, std::size_t cap, Time now, bool padToFull, bool ackOnly,
                                    bool& ackEliciting) {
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
  if (idx == 2 && !ackOnly && ccOk && !pmtuProbeSent_ && handshakeConfirmed_ && havePeerParams_ &&
      !settings_.disablePathMtuDiscovery && maxPacketSize_ < probeSize) {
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
  if (!sp.writeKey.Seal(pn, out, hdrLen, payload) || !sp.writeHp.Protect(out, hdrLen - pnLen, pnLen)) {
    rec.pn = -1;
    return 0;
  }
  std::size_t total = hdrLen + payload + kAeadTagLen;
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

void Connection::SendPackets(Time now) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  pacingTimer_ = Time{};
  std::uint8_t* buf = sendBuf_.data();
  std::size_t batch = 0, segSize = 0;
  auto flush = [&]() {
    if (batch) ep_->Send(peer_, buf, batch, segSize);
    batch = 0;
    segSize = 0;
  };
  bool handshakeSpaces = !spaces_[0].discarded || !spaces_[1].discarded;
  for (int datagrams = 0; datagrams < 256; datagrams++) {
    if (handshakeComplete_) MaybeInitiateKeyUpdate();
    if (!cc_->HasPacingBudget(now) && spaces_[2].probesPending == 0 && cc_->CanSend(bytesInFlight_)) {
      // Only ACKs may go now; data waits for the pacer.
      pacingTimer_ = cc_->TimeUntilSend(bytesInFlight_);
      if (pacingTimer_ != Time{} && pacingTimer_ <= now) pacingTimer_ = Time{};
    }
    bool paced = pacingTimer_ != Time{};
    if (handshakeSpaces && (!spaces_[0].discarded || !spaces_[1].discarded)) {
      flush();
      std::size_t size = 0;
      for (int idx = 0; idx < 3; idx++) {
        bool ae = false;
        if (maxPacketSize_ - size < 64) break;
        std::size_t n = BuildPacket(idx, buf + size, maxPacketSize_ - size, now, idx == 0, idx == 2 && paced, ae);
        if (n && idx == 1 && isClient_ && !spaces_[0].discarded) {
          // Sending in Handshake packets ends the client's use of Initial keys.
          size += n;
          ep_->Send(peer_, buf, size, 0);
          size = 0;
          DiscardSpace(0);
          continue;
        }
        size += n;
      }
      if (!size) break;
      ep_->Send(peer_, buf, size, 0);
      continue;
    }
    if (sendBuf_.size() - batch < kMaxUdpPayload) flush();
    std::size_t cap = maxPacketSize_;
    bool ae = false;
    std::size_t n = BuildPacket(2, buf + batch, cap, now, false, paced, ae);
    if (!n) break;
    if (n > maxPacketSize_ || (batch && n > segSize)) {
      // A size probe, or a packet larger than the batch's segments: the batch
      // goes first, then this packet starts a new one.
      if (batch) ep_->Send(peer_, buf, batch, segSize);
      std::memmove(buf, buf + batch, n);
      batch = 0;
      segSize = 0;
      if (n > maxPacketSize_) {
        ep_->Send(peer_, buf, n, 0);
        continue;
      }
    }
    if (segSize == 0) segSize = n;
    batch += n;
    // Segments share one size; a shorter one may only end the batch.
    if (n < segSize || batch + maxPacketSize_ > sendBuf_.size()) flush();
    if (datagrams == 255) WakeLoop();  // more may be waiting: come back at once
  }
  flush();
  SetLossTimer();
}

void Connection::SendClosePackets(Time now) {
  if (!closePacket_.empty()) ep_->Send(peer_, closePacket_.data(), closePacket_.size(), 0);
  lastClosePacket_ = now;
}

// ---------------------------------------------------------------------------
// Closing

void Connection::TransportFailure(std::uint64_t code, const std::string& reason, std::uint64_t frameType) {
  CloseLocked(QuicError::Make(QuicError::Kind::Transport, "transport error " + std::to_string(code) + ": " + reason, code),
              true, false, code, frameType, reason);
}

void Connection::CloseLocked(QuicError why, bool sendClose, bool appClose, std::uint64_t code,
                             std::uint64_t frameType, const std::string& reason) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  closeErr_ = why;
  Time now = Now();
  if (sendClose) {
    // One datagram with a CONNECTION_CLOSE in the best space we have keys for.
    closePacket_.assign(maxPacketSize_, 0);
    std::size_t size = 0;
    for (int idx = 2; idx >= 0; idx--) {
      Space& sp = spaces_[idx];
      if (!sp.hasWrite || sp.discarded) continue;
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
      std::uint64_t c = appClose && idx != 2 ? kApplicationError : code;
      WriteConnectionClose(w, app, c, frameType, appClose && idx != 2 ? "" : r.data(), appClose && idx != 2 ? 0 : r.size());
      std::size_t payload = w.Len() - hdrLen;
      if (payload + pnLen < 4) {
        w.Zeros(4 - payload - pnLen);
        payload = 4 - pnLen;
      }
      if (idx < 2) PatchLength(closePacket_.data() + size, lenOff, pnLen + payload + kAeadTagLen);
      sp.writeKey.Seal(pn, closePacket_.data() + size, hdrLen, payload);
      sp.writeHp.Protect(closePacket_.data() + size, hdrLen - pnLen, pnLen);
      size += hdrLen + payload + kAeadTagLen;
      break;
    }
    closePacket_.resize(size);
    if (size) SendClosePackets(now);
    state_ = State::Closing;
    closeUntil_ = now + 3 * PtoDuration(2);
  } else {
    state_ = State::Draining;
    closeUntil_ = now;
  }
  appCv_.notify_all();
  dgramCv_.notify_all();
  WakeLoop();
}

void Connection::EnterDraining(QuicError why) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  closeErr_ = why;
  state_ = State::Draining;
  closeUntil_ = Now() + 3 * PtoDuration(2);
  appCv_.notify_all();
  dgramCv_.notify_all();
}

void Connection::Finish() {
  state_ = State::Closed;
  finished_ = true;
  if (!closeErr_) closeErr_ = QuicError::Make(QuicError::Kind::Closed, "connection closed");
  appCv_.notify_all();
  dgramCv_.notify_all();
}

void Connection::CloseWithError(std::uint64_t code, const std::string& reason) {
  std::lock_guard<std::mutex> l(mu_);
  CloseLocked(QuicError::Make(QuicError::Kind::Application,
                              "Application error " + std::to_string(code) + " (local)" + (reason.empty() ? "" : ": " + reason),
                              code, false),
              true, true, code, 0, reason);
}

QuicError Connection::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return closeErr_;
}

bool Connection::WaitClosed(Time deadline) {
  std::unique_lock<std::mutex> l(mu_);
  if (deadline == kNoDeadline) {
    appCv_.wait(l, [&] { return finished_; });
    return true;
  }
  return appCv_.wait_until(l, deadline, [&] { return finished_; });
}

bool Connection::WaitHandshake(Time deadline, QuicError* err, const lk::ContextPtr& ctx) {
  ContextWake cw(ctx, mu_, appCv_);
  std::unique_lock<std::mutex> l(mu_);
  auto ready = [&] { return handshakeComplete_ || closeErr_ || cw.Done(); };
  bool ok = true;
  if (deadline == kNoDeadline) appCv_.wait(l, ready);
  else ok = appCv_.wait_until(l, deadline, ready);
  if (handshakeComplete_ && !closeErr_) return true;
  if (err) {
    if (closeErr_) *err = closeErr_;
    else if (cw.Done()) *err = cw.Error();
    else if (!ok) *err = QuicError::Make(QuicError::Kind::Timeout, "timeout: handshake did not complete");
  }
  return false;
}

std::string Connection::Alpn() const {
  std::lock_guard<std::mutex> l(mu_);
  return tls_.Alpn();
}

std::vector<std::vector<std::uint8_t>> Connection::PeerCertificates() const {
  std::lock_guard<std::mutex> l(mu_);
  return tls_.PeerCertificates();
}

TransportParams Connection::PeerParams() const {
  std::lock_guard<std::mutex> l(mu_);
  return peerParams_;
}

sockaddr_storage Connection::RemoteAddr() const {
  std::lock_guard<std::mutex> l(peerMu_);
  return peer_;
}

bool Connection::Migrated() const {
  std::lock_guard<std::mutex> l(mu_);
  return migrated_;
}


// A 1-RTT packet with the highest number so far came from a new address: the
// peer moved. We keep using the old address until the new one answers a
// PATH_CHALLENGE (RFC 9000 section 9), so a spoofed source cannot steer us.
void Connection::MaybeValidateNewPath(const sockaddr_storage& from, Time now) {
  if (!handshakeConfirmed_ || SameAddr(from, peer_)) return;
  if (pathValidating_ && SameAddr(from, pendingPath_)) return;
  pendingPath_ = from;
  pathValidating_ = true;
  pathChallenges_ = 0;
  SendPathChallenge(now);
}

void Connection::SendPathChallenge(Time now) {
  Space& sp = spaces_[2];
  if (!sp.hasWrite) return;
  RAND_bytes(pathChallenge_, sizeof pathChallenge_);
  pathChallengeSent_ = now;
  pathChallenges_++;
  std::uint8_t buf[1300];
  PacketNumber pn = sp.nextPn;
  std::size_t pnLen = PacketNumberLen(pn, sp.largestAcked);
  Writer w(buf, 1200);
  WriteShortHeader(w, dcid_, writePhase_, pn, pnLen);
  std::size_t hdrLen = w.Len();
  WritePathFrame(w, false, pathChallenge_);
  w.Zeros(w.Left() - kAeadTagLen);  // a full-size datagram also checks the path's MTU
  std::size_t payload = w.Len() - hdrLen;
  if (!sp.writeKey.Seal(pn, buf, hdrLen, payload) || !sp.writeHp.Protect(buf, hdrLen - pnLen, pnLen)) return;
  sp.nextPn++;  // not tracked: a lost challenge is repeated on its own timer
  packetsInWritePhase_++;
  ep_->Send(pendingPath_, buf, hdrLen + payload + kAeadTagLen, 0);
}

Connection::Stats Connection::GetStats() const {
  std::lock_guard<std::mutex> l(mu_);
  Stats s;
  s.packetsSent = packetsSent_;
  s.packetsReceived = packetsReceived_;
  s.packetsLost = packetsLost_;
  s.keyUpdates = keyUpdates_;
  s.congestionWindow = cc_->GetCongestionWindow();
  s.smoothedRtt = rtt_.SmoothedRTT();
  s.packetSize = maxPacketSize_;
  return s;
}

// ---------------------------------------------------------------------------
// Application calls

std::shared_ptr<Stream> Connection::MakeStream(std::uint64_t id) {
  return std::make_shared<Stream>(shared_from_this(), id);
}

std::shared_ptr<Stream> Connection::OpenStreamImpl(bool bidi, Time deadline, const lk::ContextPtr& ctx, QuicError* err) {
  ContextWake cw(ctx, mu_, appCv_);
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    std::uint64_t& next = bidi ? nextBidi_ : nextUni_;
    std::uint64_t max = bidi ? peerMaxBidi_ : peerMaxUni_;
    if (!cw.Done() && !closeErr_ && handshakeComplete_ && next < max) {
      std::uint64_t id = (next << 2) | (bidi ? 0 : 2) | (isClient_ ? 0 : 1);
      next++;
      StreamState* s = NewStream(id);
      s->sendState = SendState::Ready;
      return MakeStream(id);
    }
    if (!WaitRound(cw, closeErr_, appCv_, l, deadline, "timeout: no stream available", err)) return nullptr;
  }
}

std::shared_ptr<Stream> Connection::OpenStream(Time deadline, QuicError* err) { return OpenStreamImpl(true, deadline, nullptr, err); }
std::shared_ptr<Stream> Connection::OpenUniStream(Time deadline, QuicError* err) { return OpenStreamImpl(false, deadline, nullptr, err); }
std::shared_ptr<Stream> Connection::OpenStream(const lk::ContextPtr& ctx, QuicError* err) { return OpenStreamImpl(true, kNoDeadline, ctx, err); }
std::shared_ptr<Stream> Connection::OpenUniStream(const lk::ContextPtr& ctx, QuicError* err) { return OpenStreamImpl(false, kNoDeadline, ctx, err); }

std::shared_ptr<Stream> Connection::AcceptImpl(bool bidi, Time deadline, const lk::ContextPtr& ctx, QuicError* err) {
  ContextWake cw(ctx, mu_, appCv_);
  std::unique_lock<std::mutex> l(mu_);
  auto& q = bidi ? acceptBidi_ : acceptUni_;
  for (;;) {
    if (!q.empty()) {
      std::uint64_t id = q.front();
      q.pop_front();
      return MakeStream(id);
    }
    if (!WaitRound(cw, closeErr_, appCv_, l, deadline, "timeout: no incoming stream", err)) return nullptr;
  }
}

std::shared_ptr<Stream> Connection::AcceptStream(Time deadline, QuicError* err) { return AcceptImpl(true, deadline, nullptr, err); }
std::shared_ptr<Stream> Connection::AcceptUniStream(Time deadline, QuicError* err) { return AcceptImpl(false, deadline, nullptr, err); }
std::shared_ptr<Stream> Connection::AcceptStream(const lk::ContextPtr& ctx, QuicError* err) { return AcceptImpl(true, kNoDeadline, ctx, err); }
std::shared_ptr<Stream> Connection::AcceptUniStream(const lk::ContextPtr& ctx, QuicError* err) { return AcceptImpl(false, kNoDeadline, ctx, err); }

std::size_t Connection::StreamRead(std::uint64_t id, std::uint8_t* buf, std::size_t n, QuicError* err) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second->hasRecv) {
      if (err) *err = QuicError::Make(QuicError::Kind::Eof, "EOF");
      return 0;
    }
    StreamState* s = it->second.get();
    if (s->recvState == RecvState::ResetRecvd || s->recvState == RecvState::ResetRead) {
      s->recvState = RecvState::ResetRead;
      if (err) *err = QuicError::Make(QuicError::Kind::StreamReset, "stream reset by peer with code " + std::to_string(s->peerResetCode), s->peerResetCode, true);
      MaybeFinishStream(s);
      return 0;
    }
    if (s->readStopped) {
      if (err) *err = QuicError::Make(QuicError::Kind::WriteClosed, "read side stopped");
      return 0;
    }
    std::size_t k = n ? s->recv.Read(buf, n) : 0;
    if (k) {
      connConsumed_ += k;
      bool wasPending = s->maxStreamDataPending || maxDataPending_;
      MaybeUpdateRecvWindow(s);
      MaybeUpdateConnWindow();
      if (!wasPending && (s->maxStreamDataPending || maxDataPending_)) WakeLoop();
      if (s->finalSize != ~0ull && s->recv.ReadOffset() == s->finalSize) {
        s->recvState = RecvState::DataRead;
        MaybeFinishStream(s);
      }
      return k;
    }
    if (s->finalSize != ~0ull && s->recv.ReadOffset() == s->finalSize) {
      s->recvState = RecvState::DataRead;
      MaybeFinishStream(s);
      if (err) *err = QuicError::Make(QuicError::Kind::Eof, "EOF");
      return 0;
    }
    if (closeErr_) {
      if (err) *err = closeErr_;
      return 0;
    }
    Time dl = s->readDeadline;
    if (dl != kNoDeadline && Now() >= dl) {
      if (err) *err = QuicError::Make(QuicError::Kind::Timeout, "timeout: read deadline exceeded");
      return 0;
    }
    if (dl == kNoDeadline) appCv_.wait(l);
    else appCv_.wait_until(l, dl);
  }
}

std::size_t Connection::StreamWrite(std::uint64_t id, const std::uint8_t* buf, std::size_t n, QuicError* err) {
  std::unique_lock<std::mutex> l(mu_);
  std::size_t done = 0;
  while (done < n) {
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second->hasSend) {
      if (err) *err = QuicError::Make(QuicError::Kind::WriteClosed, "write on a closed stream");
      return done;
    }
    StreamState* s = it->second.get();
    if (s->stopSendingReceived) {
      if (err) *err = QuicError::Make(QuicError::Kind::StopSending, "stream stopped by peer with code " + std::to_string(s->stopSendingCode), s->stopSendingCode, true);
      return done;
    }
    if (s->sendState != SendState::Ready && s->sendState != SendState::Send) {
      if (err) *err = QuicError::Make(QuicError::Kind::WriteClosed, "write on a closed stream");
      return done;
    }
    if (closeErr_) {
      if (err) *err = closeErr_;
      return done;
    }
    std::uint64_t space = kStreamSendBuffer > s->send.Buffered() ? kStreamSendBuffer - s->send.Buffered() : 0;
    if (space) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(space, n - done));
      s->send.Append(buf + done, k);
      done += k;
      s->sendState = SendState::Send;
      QueueSend(s);
      WakeLoop();
      continue;
    }
    Time dl = s->writeDeadline;
    if (dl != kNoDeadline && Now() >= dl) {
      if (err) *err = QuicError::Make(QuicError::Kind::Timeout, "timeout: write deadline exceeded");
      return done;
    }
    if (dl == kNoDeadline) appCv_.wait(l);
    else appCv_.wait_until(l, dl);
  }
  return done;
}

QuicError Connection::StreamCloseWrite(std::uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->hasSend) return QuicError::Make(QuicError::Kind::WriteClosed, "stream closed");
  StreamState* s = it->second.get();
  if (s->sendState == SendState::Ready || s->sendState == SendState::Send) {
    s->send.QueueFin();
    s->sendState = SendState::Send;
    QueueSend(s);
    WakeLoop();
  }
  return {};
}

void Connection::StreamReset(std::uint64_t id, std::uint64_t code) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->hasSend) return;
  StreamState* s = it->second.get();
  if (s->sendState == SendState::DataRecvd || s->sendState == SendState::ResetSent || s->sendState == SendState::ResetRecvd) return;
  s->sendState = SendState::ResetSent;
  s->resetCode = code;
  s->resetPending = true;
  s->send.Abandon();
  QueueCtrl(s);
  appCv_.notify_all();
  WakeLoop();
}

void Connection::StreamStopSending(std::uint64_t id, std::uint64_t code) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->hasRecv) return;
  StreamState* s = it->second.get();
  if (s->readStopped) return;
  s->readStopped = true;
  if (s->recvState == RecvState::Recv || s->recvState == RecvState::SizeKnown) {
    s->stopCode = code;
    s->stopSendingPending = true;
    QueueCtrl(s);
  }
  // Nothing more will be read: give the unread bytes back to the connection window.
  std::uint64_t unread = s->highestRecv - s->recv.ReadOffset();
  connConsumed_ += unread;
  MaybeUpdateConnWindow();
  s->recvState = RecvState::ResetRead;
  MaybeFinishStream(s);
  appCv_.notify_all();
  WakeLoop();
}

void Connection::StreamSetDeadline(std::uint64_t id, Time rd, Time wd, bool setR, bool setW) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (setR) it->second->readDeadline = rd == Time{} ? kNoDeadline : rd;
  if (setW) it->second->writeDeadline = wd == Time{} ? kNoDeadline : wd;
  appCv_.notify_all();
}

// ---------------------------------------------------------------------------
// Datagrams

std::size_t Connection::MaxDatagramSize() const {
  std::lock_guard<std::mutex> l(mu_);
  if (!settings_.enableDatagrams || !havePeerParams_ || !peerParams_.maxDatagramFrameSize ||
      *peerParams_.maxDatagramFrameSize == 0)
    return 0;
  std::size_t overhead = 1 + kCidLen + 4 + kAeadTagLen + 1 + 2;  // short header, tag, frame type and length
  return std::min<std::size_t>(static_cast<std::size_t>(*peerParams_.maxDatagramFrameSize) - 3, maxPacketSize_ - overhead);
}

QuicError Connection::SendDatagram(const std::uint8_t* data, std::size_t len, Time deadline) {
  std::size_t max = MaxDatagramSize();
  std::unique_lock<std::mutex> l(mu_);
  if (closeErr_) return closeErr_;
  if (max == 0) return QuicError::Make(QuicError::Kind::Closed, "datagram support disabled");
  if (len > max) return QuicError::Make(QuicError::Kind::Closed, "DATAGRAM frame too large (max " + std::to_string(max) + ")");
  while (dgramSend_.size() >= kDatagramSendQueue) {
    if (closeErr_) return closeErr_;
    if (!WaitUntil(dgramCv_, l, deadline))
      return QuicError::Make(QuicError::Kind::Timeout, "timeout: datagram queue full");
  }
  dgramSend_.emplace_back(data, data + len);
  WakeLoop();
  return {};
}

std::vector<std::uint8_t> Connection::ReceiveDatagram(Time deadline, QuicError* err) {
  return ReceiveDatagramImpl(deadline, nullptr, err);
}

std::vector<std::uint8_t> Connection::ReceiveDatagram(const lk::ContextPtr& ctx, QuicError* err) {
  return ReceiveDatagramImpl(kNoDeadline, ctx, err);
}

std::vector<std::uint8_t> Connection::ReceiveDatagramImpl(Time deadline, const lk::ContextPtr& ctx, QuicError* err) {
  ContextWake cw(ctx, mu_, dgramCv_);
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!dgramRecv_.empty()) {
      auto d = std::move(dgramRecv_.front());
      dgramRecv_.pop_front();
      return d;
    }
    if (!WaitRound(cw, closeErr_, dgramCv_, l, deadline, "timeout: no datagram", err)) return {};
  }
}

}  // namespace lk::quic
