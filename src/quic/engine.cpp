// The engine's entry points: construction, TLS secrets, timers and the write pass.
#include "quic/engine_internal.h"

namespace lk::quic {

// Prepares one connection before Start. The role decides where packets go, the packet size is
// clamped, ack trackers and the congestion controller are built, and the transport parameters to
// advertise are filled from the settings. No packet keys exist yet; Start installs the Initial
// ones.
ConnectionEngine::ConnectionEngine(bool isClient, const Settings& s, const sockaddr_storage& peer,
                                   const ConnectionId& dcid, const ConnectionId& peerScid, ResetTokenFn resetToken,
                                   Time now, const ConnectionId* retryOriginalDcid)
    : isClient_(isClient), settings_(s), peer_(peer), resetToken_(std::move(resetToken)) {
  // created_ anchors the handshake deadline that OnTimeout and NextTimeout compare against
  // handshakeIdleTimeout.
  now_ = created_ = now;
  lastReceived_ = idleStart_ = created_;
  originalDcid_ = dcid;
  // The first own ID has sequence 0 and kCidLen random bytes. Its reset token comes from
  // resetToken_, and later IDs are numbered from nextOwnSeq_ = 1.
  OwnCid first{0, ConnectionId::Random(kCidLen), {}, true};
  resetToken_(first.cid, first.token);
  ownCids_.push_back(first);
  nextOwnSeq_ = 1;
  // A client sends to the dcid it picked. A server sends to the client's source ID and records it
  // as the peer's ID with sequence 0.
  if (isClient) {
    dcid_ = dcid;
  } else {
    dcid_ = peerScid;
    peerScid_ = peerScid;
    PeerCid pc{0, peerScid, {}, false};
    peerCids_.push_back(pc);
  }
  // A zero initialPacketSize means 1280, and the result is held within [1200, kMaxUdpPayload], so
  // 1000 becomes 1200. basePacketSize_ keeps this starting value.
  maxPacketSize_ = std::clamp<std::size_t>(settings_.initialPacketSize ? settings_.initialPacketSize : 1280, 1200,
                                           kMaxUdpPayload);
  basePacketSize_ = maxPacketSize_;
  keepDgramRecv_ = !settings_.datagramsNeedReader;
  if (settings_.tracer) tracer_ = settings_.tracer(isClient);
  // This controller is built with migrationReset false. The rp below serves only the third space's
  // ack tracker when the settings supply one.
  cc_ = NewController(false);
  RecoveryParams rp;
  rp.rtt = &rtt_;
  rp.initialPacketSize = static_cast<ByteCount>(maxPacketSize_);
  rp.enableDatagrams = settings_.enableDatagrams;
  rp.enableTunnelOptimizations = settings_.enableTunnelOptimizations;
  rp.now = [this] { return now_; };
  // The first two spaces always use default trackers with zero delay. The third space uses
  // settings_.ackTracker when set, otherwise a default tracker with 25 ms.
  spaces_[0].acks = NewDefaultAckTracker(1, Duration{0}, true);
  spaces_[1].acks = NewDefaultAckTracker(1, Duration{0}, true);
  spaces_[2].acks = settings_.ackTracker ? settings_.ackTracker(rp)
                                          : NewDefaultAckTracker(2, std::chrono::milliseconds(25), false);
  for (auto& sp : spaces_) sp.ring.resize(64);
  // Room for one datagram while the handshake runs; batches need more later.

  localMaxBidi_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, settings_.maxIncomingStreams));
  // Negative stream limits in the settings become 0 through the max with 0.
  localMaxUni_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, settings_.maxIncomingUniStreams));
  // The receive window and its limit both start at the configured window, which is also advertised
  // as initialMaxData.
  connRecvWindow_ = connRecvLimit_ = settings_.initialConnectionReceiveWindow;

  // The idle timeout is advertised in whole milliseconds; the cast drops any fraction.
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
  // Only a server advertises originalDcid and a reset token. After a Retry, originalDcid is the ID
  // the client first used, and retryScid is the dcid this engine was created with.
  if (!isClient) {
    localParams_.originalDcid = retryOriginalDcid ? *retryOriginalDcid : originalDcid_;
    if (retryOriginalDcid) {
      // The client echoed our Retry token: its address is validated.
      localParams_.retryScid = originalDcid_;
      addressValidated_ = true;
    }
    // The 16-byte reset token of own ID sequence 0.
    localParams_.statelessResetToken = std::vector<std::uint8_t>(ownCids_[0].token, ownCids_[0].token + 16);
  }
  if (settings_.enableDatagrams) localParams_.maxDatagramFrameSize = kMaxDatagramFrame;
}

ConnectionEngine::~ConnectionEngine() = default;

// The state-change callback captures a copy of the tracer pointer, so it does not depend on this
// engine. A settings_.sendAlgorithm factory takes precedence over NewReno. maxPacketSize_ is read
// at call time, not construction time.
std::unique_ptr<SendAlgorithm> ConnectionEngine::NewController(bool migrationReset) {
  RecoveryParams rp;
  rp.rtt = &rtt_;
  rp.initialPacketSize = static_cast<ByteCount>(maxPacketSize_);
  rp.enableDatagrams = settings_.enableDatagrams;
  rp.enableTunnelOptimizations = settings_.enableTunnelOptimizations;
  rp.isPathMigrationReset = migrationReset;
  rp.now = [this] { return now_; };
  if (tracer_) rp.congestionStateChanged = [t = tracer_](CongestionState s) { t->UpdatedCongestionState(s); };
  return settings_.sendAlgorithm ? settings_.sendAlgorithm(rp) : NewNewRenoSender(rp);
}

// Must run after construction and before any datagram or write pass. Initial keys are derived from
// originalDcid_, and each side reads with the other's secret: a client reads with the server
// secret and writes with its own.
bool ConnectionEngine::Start(Time now, std::string* err) {
  now_ = now;
  std::vector<std::uint8_t> client, server;
  InitialSecrets(originalDcid_, client, server);
  auto& sp = spaces_[0];
  sp.readKey.Init(CipherSuite::Aes128Gcm, isClient_ ? server : client, false);
  sp.readHp.Init(CipherSuite::Aes128Gcm, isClient_ ? server : client);
  sp.writeKey.Init(CipherSuite::Aes128Gcm, isClient_ ? client : server, true);
  sp.writeHp.Init(CipherSuite::Aes128Gcm, isClient_ ? client : server);
  sp.hasRead = sp.hasWrite = true;
  // TLS receives the encoded local parameters. Only a client starts the handshake here; a nonzero
  // alert fails Start with the TLS error text.
  if (!tls_.Init(isClient_, settings_.tls, EncodeTransportParams(localParams_), this, err)) return false;
  if (isClient_) {
    int alert = tls_.Start();
    if (alert) {
      if (err) *err = tls_.ErrorText();
      return false;
    }
  }
  // Every own ID, and on a server also originalDcid_, is queued as an addition in cidChanges_.
  // Setting writeAgain_ makes NextTimeout return now_, so the first write pass happens at once.
  for (const auto& c : ownCids_) cidChanges_.push_back({true, c.cid});
  if (!isClient_) cidChanges_.push_back({true, originalDcid_});
  writeAgain_ = true;
  return true;
}

// ---------------------------------------------------------------------------
// TLS

void ConnectionEngine::OnTlsSecrets(EncLevel level, CipherSuite suite, const std::uint8_t* rd, const std::uint8_t* wr,
                              std::size_t len) {
  // The level's integer value indexes spaces_, so EncLevel order must match the spaces. Either
  // secret may be null, which sets up only one direction.
  int idx = static_cast<int>(level);
  Space& sp = spaces_[idx];
  if (rd) {
    std::vector<std::uint8_t> s(rd, rd + len);
    sp.readKey.Init(suite, s, false);
    sp.readHp.Init(suite, s);
    sp.hasRead = true;
    // At the App level the suite and secrets are kept, and the next key phase's read key is
    // derived in advance.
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

// Handshake bytes are only buffered here; a later write pass sends them.
void ConnectionEngine::OnTlsData(EncLevel level, const std::uint8_t* data, std::size_t len) {
  spaces_[static_cast<int>(level)].cryptoSend.Append(data, len);
}

// ---------------------------------------------------------------------------
// Entry points

void ConnectionEngine::OnDatagram(std::uint8_t* data, std::size_t len, const sockaddr_storage& from, Time now,
                                  Ecn ecn, packetBuffer* owner, bool* ownerRef, const PathSource& local) {
  // rxBuf_ and rxBufRef_ are set only while this datagram is processed. rxBufRef_ stays null when
  // there is no owner.
  now_ = now;
  rxEcn_ = ecn;
  rxLocal_ = &local;
  rxBuf_ = owner;
  rxBufRef_ = owner ? ownerRef : nullptr;
  ProcessDatagram(data, len, from);
  rxBuf_ = nullptr;
  rxBufRef_ = nullptr;
  // 1-RTT packets held in early1Rtt_ before the handshake completed are replayed here. The list is
  // moved out first so processing can refill early1Rtt_ safely, and rxBuf_ stays null during the
  // replay.
  if (handshakeComplete_ && !early1Rtt_.empty()) {
    auto early = std::move(early1Rtt_);
    early1Rtt_.clear();
    for (auto& e : early) {
      rxEcn_ = e.ecn;
      rxLocal_ = &e.local;
      ProcessDatagram(e.data.data(), e.data.size(), e.from);
    }
  }
  // rxLocal_ pointed at the caller's or a replayed entry's object, so it must not outlive this
  // call.
  rxLocal_ = nullptr;
}

void ConnectionEngine::OnTimeout(Time now) {
  now_ = now;
  if (Open()) {
    // Before completion, time counts from created_ against handshakeIdleTimeout; after completion,
    // from idleStart_ against IdleTimeout(). If either closes the connection, the second Open()
    // check skips the other timers.
    if (!handshakeComplete_ && now - created_ >= settings_.handshakeIdleTimeout) {
      CloseLocked(QuicError::Make(QuicError::Kind::HandshakeTimeout, "timeout: handshake did not complete in time"),
                  false, false, 0, 0, "");
    } else if (handshakeComplete_ && now - idleStart_ >= IdleTimeout()) {
      CloseLocked(QuicError::Make(QuicError::Kind::IdleTimeout, "timeout: no recent network activity"), false, false,
                  0, 0, "");
    }
  }
  if (Open()) {
    if (lossTimer_ != Time{} && now >= lossTimer_) OnLossTimer(now);
    // A path challenge is resent every 3 PTOs of space 2 while fewer than 3 were sent. After that,
    // validation stops.
    if (pathValidating_ && now - pathChallengeSent_ >= 3 * PtoDuration(2)) {
      if (pathChallenges_ < 3) SendPathChallenge(now);
      else pathValidating_ = false;  // the new address never answered: stay on the old one
    }
    if (hasPrevRead_ && now >= prevReadUntil_) {
      appReadPrev_.Reset();
      hasPrevRead_ = false;
    }
    // The period is the smaller of the setting and half the idle timeout; for example, 30 s with a
    // 40 s timeout gives 20 s. This only sets pingPending_; the next write pass sends the ping.
    if (handshakeComplete_ && settings_.keepAlivePeriod > Duration::zero()) {
      Duration period = std::min(settings_.keepAlivePeriod, IdleTimeout() / 2);
      if (now - std::max(lastReceived_, lastAckElicitingSent_) >= period) pingPending_ = true;
    }
  } else if ((state_ == State::Closing || state_ == State::Draining) && now >= closeUntil_) {
    Finish();
  }
}

// A pending path challenge goes first, then the close packet. If out.Add refuses one, the pass
// stops, keeps that packet and sets writeAgain_. Ordinary packets are written only while Open().
void ConnectionEngine::WritePackets(TxBatch& out, Time now) {
  now_ = now;
  writeAgain_ = false;
  if (!pathChallengePacket_.empty()) {
    if (!out.Add(pendingPath_, pendingLocal_, pathChallengePacket_.data(), pathChallengePacket_.size(), 0)) {
      writeAgain_ = true;
      return;
    }
    pathChallengePacket_.clear();
  }
  if (closePacketPending_) {
    if (!out.Add(peer_, peerLocal_, closePacket_.data(), closePacket_.size(), 0)) {
      writeAgain_ = true;
      return;
    }
    closePacketPending_ = false;
  }
  if (Open()) SendPackets(out, now);
}

Time ConnectionEngine::NextTimeout() const {
  // Any pending write, or a finished engine, asks to run now.
  if (finished_ || writeAgain_ || closePacketPending_ || !pathChallengePacket_.empty()) return now_;
  if (state_ == State::Closing || state_ == State::Draining) return closeUntil_;
  // Otherwise the result is the earliest of the idle or handshake deadline and each armed timer,
  // where Time{} means not armed. The ack alarm counts only once space 2 can write.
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

// Takes the smaller nonzero timeout of the two sides; if both are zero, a year is used. The result
// is never below 3 PTOs. For example, local 30 s and peer 10 s give 10 s.
Duration ConnectionEngine::IdleTimeout() const {
  Duration local = settings_.maxIdleTimeout;
  Duration peer = std::chrono::milliseconds(peerParams_.maxIdleTimeoutMs);
  Duration t = local;
  if (havePeerParams_ && peerParams_.maxIdleTimeoutMs && (local == Duration::zero() || peer < local)) t = peer;
  if (t == Duration::zero()) t = std::chrono::hours(24 * 365);
  return std::max(t, 3 * PtoDuration(2));
}

// Passes true only for space 2 once the handshake is complete.
Duration ConnectionEngine::PtoDuration(int idx) const { return rtt_.PTO(idx == 2 && handshakeComplete_); }
ConnectionEngine::Stats ConnectionEngine::GetStats() const {
  Stats s;
  s.packetsSent = packetsSent_;
  s.packetsReceived = packetsReceived_;
  s.packetsLost = packetsLost_;
  s.keyUpdates = keyUpdates_;
  s.congestionWindow = cc_->GetCongestionWindow();
  s.smoothedRtt = rtt_.SmoothedRTT();
  s.packetSize = maxPacketSize_;
  s.ecn = ecn_.GetState();
  return s;
}

}  // namespace lk::quic
