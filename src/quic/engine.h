#pragma once
// The protocol engine of one QUIC connection: handshake, packet protection,
// streams, flow control, loss recovery, connection IDs, key updates, idle
// time-out and closing. It owns no thread, socket, lock or clock: the driver
// hands it datagrams with their source address and the time, asks when it next
// needs to run, and gives it a buffer to write packets into. Every call must be
// serialised by the caller (the driver holds the connection's lock).
//
// Stream and datagram calls never block: they say "not now" and the caller
// waits for a wake-up (TakeWakeups) before asking again.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quic/crypto.h"
#include "quic/ecn_validation.h"
#include "quic/errors.h"
#include "quic/frames.h"
#include "quic/packet_info.h"
#include "quic/recovery_hooks.h"
#include "quic/rtt_stats.h"
#include "quic/settings.h"
#include "quic/stream_buffers.h"
#include "quic/tls.h"
#include "quic/transport_params.h"
#include "quic/tx_batch.h"

namespace lk::quic {

constexpr Time kNoDeadline = Time::max();

// Derives the stateless reset token of one of our connection IDs.
using ResetTokenFn = std::function<void(const ConnectionId& cid, std::uint8_t out[16])>;

class ConnectionEngine : private TlsSession::Sink {
 public:
  static constexpr std::size_t kCidLen = 8;
  static constexpr std::size_t kMaxUdpPayload = 1452;
  // The most bytes of one segmentation-offload batch (the largest UDP payload over IPv4).
  static constexpr std::size_t kMaxBatchBytes = 65507;
  // The most segments of one batch: the kernel refuses a send of more
  // (EINVAL; 64 before Linux 6.x raised it to 128), which small packets such
  // as short datagrams would otherwise reach well before kMaxBatchBytes.
  static constexpr std::size_t kMaxBatchSegments = 64;

  // Client: peer is the server, dcid a random first destination.
  // Server: dcid is the client's first destination, peerScid its source.
  // retry: for a server that validated the client's address with a Retry, the
  // original destination ID (dcid is then the Retry's source ID).
  ConnectionEngine(bool isClient, const Settings& s, const sockaddr_storage& peer, const ConnectionId& dcid,
                   const ConnectionId& peerScid, ResetTokenFn resetToken, Time now,
                   const ConnectionId* retryOriginalDcid = nullptr);
  ~ConnectionEngine() override;
  ConnectionEngine(const ConnectionEngine&) = delete;
  ConnectionEngine& operator=(const ConnectionEngine&) = delete;

  // Sets up Initial keys and TLS; the client queues its first flight.
  bool Start(Time now, std::string* err);

  // One received UDP datagram (decrypted in place) from `from`, with the ECN
  // codepoint of its IP header. When owner is given, data lies in it, and
  // stream data may be kept by reference to it (see RecvBuffer) rather than
  // copied: the engine then takes references of its own, which it drops, on
  // whichever thread calls it, once the data is read or the stream goes.
  // With ownerRef set, the caller also offers the one reference it holds for
  // this datagram: the engine keeps that one for the first piece it holds
  // instead of taking another (a count change fewer on a line the reader's
  // thread touches too), and clears *ownerRef when it did. local is the
  // address the datagram reached, when the driver knows it: packets of the
  // path leave from there.
  void OnDatagram(std::uint8_t* data, std::size_t len, const sockaddr_storage& from, Time now, Ecn ecn = Ecn::NotEct,
                  packetBuffer* owner = nullptr, bool* ownerRef = nullptr, const PathSource& local = PathSource());
  // When the engine next wants OnTimeout or WritePackets (kNoDeadline: never;
  // a time at or before the last call's time: at once).
  Time NextTimeout() const;
  // Handles whatever timers are due at now (harmless when none is).
  void OnTimeout(Time now);
  // Writes the packets that may leave now. Stops early when out is full (and
  // then asks to run again at once).
  void WritePackets(TxBatch& out, Time now);

  // What changed for the driver since the last call.
  struct CidChange {
    bool add;
    ConnectionId cid;
  };
  std::vector<CidChange>& CidChanges() { return cidChanges_; }
  // Wake-ups: app for waiters on the connection (handshake, streams to open
  // or accept, the end) and on streams; stream for waiters on streams only
  // (data arrived, or acknowledged data made room in a send buffer), so that
  // neither the data nor the acknowledgements of a transfer wake a thread
  // waiting to accept;
  // datagram for waiters on datagrams.
  bool TakeAppWakeup() { return std::exchange(appWake_, false); }
  bool TakeStreamWakeup() { return std::exchange(streamWake_, false); }
  bool StreamWakeupPending() const { return streamWake_; }
  bool TakeDatagramWakeup() { return std::exchange(dgramWake_, false); }

  // Whether a write pass would send something now (the application queued data).
  bool WantsWrite() const { return writeAgain_ || closePacketPending_ || !pathChallengePacket_.empty(); }
  bool HandshakeComplete() const { return handshakeComplete_; }
  bool Finished() const { return finished_; }
  // The closing error, empty while open.
  const QuicError& CloseError() const { return closeErr_; }
  bool IsClient() const { return isClient_; }
  bool DatagramsEnabled() const { return settings_.enableDatagrams; }
  const Settings& Config() const { return settings_; }
  std::string Alpn() const { return tls_.Alpn(); }
  std::vector<std::vector<std::uint8_t>> PeerCertificates() const { return tls_.PeerCertificates(); }
  const TransportParams& PeerParams() const { return peerParams_; }
  const sockaddr_storage& RemoteAddr() const { return peer_; }
  // Where the peer's packets on the current path arrive, and ours leave from.
  const PathSource& LocalSide() const { return peerLocal_; }
  bool Migrated() const { return migrated_; }
  const ConnectionId& OriginalDcid() const { return originalDcid_; }
  // The connection's tracer (null: none); made once, at construction.
  const std::shared_ptr<ConnectionTracer>& Tracer() const { return tracer_; }
  // Whether a packet of this datagram was ever decrypted.
  bool ReceivedAny() const { return receivedAny_; }

  struct Stats {
    std::uint64_t packetsSent = 0, packetsReceived = 0, packetsLost = 0, keyUpdates = 0;
    ByteCount congestionWindow = 0;
    Duration smoothedRtt{0};
    std::size_t packetSize = 0;
    EcnValidator::State ecn = EcnValidator::State::Testing;
  };
  Stats GetStats() const;

  // Closes with an application error code (CONNECTION_CLOSE is sent).
  void CloseWithError(std::uint64_t code, const std::string& reason, Time now);
  // Ends the connection at once without telling the peer (its socket failed).
  void Abort(const QuicError& why, Time now);
  // Ends the closing period at once (the socket goes away).
  void EndClosingPeriod(Time now);

  // Asked before the connection receive window grows (null allows).
  void SetWindowIncreaseHook(std::function<bool(std::uint64_t bytes)> f) { windowIncrease_ = std::move(f); }

  // --- Streams. Each returns at once; "would block" is 0 (or false) with err unset.
  bool OpenStream(bool bidi, std::uint64_t* id);
  bool AcceptStream(bool bidi, std::uint64_t* id);
  std::size_t StreamRead(std::uint64_t id, std::uint8_t* buf, std::size_t n, Time now, QuicError* err);
  std::size_t StreamWrite(std::uint64_t id, const std::uint8_t* buf, std::size_t n, QuicError* err);
  QuicError StreamCloseWrite(std::uint64_t id);
  void StreamReset(std::uint64_t id, std::uint64_t code);
  void StreamStopSending(std::uint64_t id, std::uint64_t code, Time now);
  // Deadlines are kept here for the blocking layer; the engine never compares them.
  void StreamSetDeadline(std::uint64_t id, Time rd, Time wd, bool setR, bool setW);
  Time StreamReadDeadline(std::uint64_t id) const;
  Time StreamWriteDeadline(std::uint64_t id) const;
  // Whether StreamRead / StreamWrite would now return data, room or an error.
  bool StreamReadReady(std::uint64_t id) const;
  bool StreamWriteReady(std::uint64_t id) const;
  // The bytes StreamWrite would take now; 0 also when it would fail.
  std::size_t StreamSendRoom(std::uint64_t id) const;

  // --- Datagrams (RFC 9221).
  // The largest payload the peer takes now; 0 also when it takes none.
  std::size_t MaxDatagramSize() const;
  // Queues one datagram; *full when the send queue has no room (nothing queued).
  QuicError QueueDatagram(const std::uint8_t* data, std::size_t len, bool* full);
  bool TakeDatagram(std::vector<std::uint8_t>* out);
  // Whether received datagrams are kept for TakeDatagram (see
  // Settings::datagramsNeedReader); turning it off drops those waiting.
  void KeepReceivedDatagrams(bool keep);

 private:
  // Tests seal hand-made packets with the engine's keys (frames no peer of ours would send).
  friend struct EngineTestAccess;
  enum class State { Handshaking, Established, Closing, Draining, Closed };
  enum FrameKind : std::uint8_t {
    kFStream, kFCrypto, kFReset, kFStopSending, kFMaxData, kFMaxStreamData, kFMaxStreamsBidi, kFMaxStreamsUni,
    kFNewCid, kFRetireCid, kFHandshakeDone, kFPing, kFDataBlocked, kFStreamDataBlocked, kFDatagram, kFAck,
  };
  struct SentFrame {
    std::uint8_t kind;
    bool fin;
    std::uint32_t len;
    std::uint64_t a, b;
  };
  // The frames of one sent packet. Nearly every packet carries a few, kept
  // inline; more spill into a vector that keeps its room when the ring slot
  // is reused, so recording a packet allocates nothing.
  class SentFrames {
   public:
    void push_back(const SentFrame& f) {
      if (n_ < kInline) inline_[n_] = f;
      else more_.push_back(f);
      n_++;
    }
    void clear() {
      n_ = 0;
      more_.clear();
    }
    std::size_t size() const { return n_; }
    const SentFrame& operator[](std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
    SentFrame& operator[](std::size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
    template <typename Self, typename Ref>
    struct Iter {
      Self* v;
      std::size_t i;
      Ref operator*() const { return (*v)[i]; }
      Iter& operator++() {
        i++;
        return *this;
      }
      bool operator!=(const Iter& o) const { return i != o.i; }
    };
    Iter<SentFrames, SentFrame&> begin() { return {this, 0}; }
    Iter<SentFrames, SentFrame&> end() { return {this, n_}; }
    Iter<const SentFrames, const SentFrame&> begin() const { return {this, 0}; }
    Iter<const SentFrames, const SentFrame&> end() const { return {this, n_}; }

   private:
    static constexpr std::size_t kInline = 4;
    SentFrame inline_[kInline];
    std::size_t n_ = 0;
    std::vector<SentFrame> more_;
  };
  struct SentPacket {
    PacketNumber pn = -1;
    Time time{};
    std::uint32_t size = 0;
    bool ackEliciting = false, inFlight = false, pmtuProbe = false;
    bool ecnMarked = false;  // sent with ECT(0)
    PacketNumber largestAckedInside = -1;
    SentFrames frames;
  };
  struct Space {
    PacketKey readKey, writeKey;
    HeaderKey readHp, writeHp;
    bool hasRead = false, hasWrite = false, discarded = false;
    PacketNumber nextPn = 0, largestAcked = -1, largestRecv = -1;
    std::vector<SentPacket> ring;
    PacketNumber ringLo = 0;
    Time lossTime{}, lastAckElicitingSent{};
    int ackElicitingInFlight = 0;
    std::unique_ptr<AckTracker> acks;
    SendBuffer cryptoSend;
    RecvBuffer cryptoRecv;
    int probesPending = 0;
  };
  enum class SendState : std::uint8_t { Ready, Send, DataSent, DataRecvd, ResetSent, ResetRecvd };
  enum class RecvState : std::uint8_t { Recv, SizeKnown, DataRecvd, DataRead, ResetRecvd, ResetRead };
  struct StreamState {
    std::uint64_t id = 0;
    bool hasSend = true, hasRecv = true;
    SendState sendState = SendState::Ready;
    RecvState recvState = RecvState::Recv;
    SendBuffer send;
    std::uint64_t sendMax = 0;  // peer's limit
    std::uint64_t resetCode = 0;
    bool resetPending = false, inSendQueue = false, blockedSent = false;
    bool stopSendingReceived = false;
    std::uint64_t stopSendingCode = 0;
    RecvBuffer recv;
    std::uint64_t recvLimit = 0, recvWindow = 0, finalSize = ~0ull, highestRecv = 0;
    bool maxStreamDataPending = false, stopSendingPending = false, readStopped = false;
    std::uint64_t peerResetCode = 0, stopCode = 0;
    Time lastWindowUpdate{};
    Time readDeadline = kNoDeadline, writeDeadline = kNoDeadline;
    bool inCtrlQueue = false;
  };

  // TlsSession::Sink
  void OnTlsSecrets(EncLevel level, CipherSuite suite, const std::uint8_t* rd, const std::uint8_t* wr,
                    std::size_t len) override;
  void OnTlsData(EncLevel level, const std::uint8_t* data, std::size_t len) override;

  // Receiving (engine_receive.cpp).
  void ProcessDatagram(std::uint8_t* data, std::size_t len, const sockaddr_storage& from);
  bool ProcessPacket(std::uint8_t* d, std::size_t n, const PacketHeader& h, std::uint8_t* dgram, std::size_t dgramLen,
                     const sockaddr_storage& from, bool& stop);
  void HandleVersionNegotiation(const PacketHeader& h);
  void HandleRetry(const std::uint8_t* d, std::size_t n, const PacketHeader& h);
  bool HandleFrames(Space& sp, int spaceIdx, const std::uint8_t* d, std::size_t n, bool& ackEliciting);
  bool HandleStreamFrame(const Frame& f);
  bool CheckPeerParams();
  void OnHandshakeComplete();
  void DiscardSpace(int idx);
  bool CheckStatelessReset(const std::uint8_t* d, std::size_t n);

  // Loss recovery (engine_recovery.cpp).
  bool HandleAck(int spaceIdx, const AckFrame& ack, Time now);
  void OnPacketAcked(int spaceIdx, SentPacket& sp);
  void OnPacketLost(int spaceIdx, SentPacket& sp);
  void DetectLoss(int spaceIdx, Time now);
  void SetLossTimer();
  void OnLossTimer(Time now);
  SentPacket& NewSent(Space& sp, PacketNumber pn);
  SentPacket* FindSent(Space& sp, PacketNumber pn);
  void AdvanceRingLo(Space& sp);
  bool AmplificationLimited(std::size_t n) const;
  Duration PtoDuration(int spaceIdx) const;
  std::unique_ptr<SendAlgorithm> NewController(bool migrationReset);

  // Connection IDs and paths (engine_paths.cpp).
  void IssueConnectionIds();
  void RetireConnectionId(std::uint64_t seq);
  void MaybeValidateNewPath(const sockaddr_storage& from, Time now);
  void SendPathChallenge(Time now);

  // Streams and flow control (engine_streams.cpp).
  // The peer announced a datagram frame limit other than 0 (and we offer them too).
  bool PeerTakesDatagrams() const;
  StreamState* GetOrOpenPeerStream(std::uint64_t id, bool& err);
  StreamState* NewStream(std::uint64_t id);
  void MaybeFinishStream(StreamState* s);
  void QueueSend(StreamState* s);
  void QueueCtrl(StreamState* s);
  void MaybeUpdateRecvWindow(StreamState* s);
  void MaybeUpdateConnWindow();
  std::uint64_t ConnSendCredit() const;

  // Packet building (engine_send.cpp).
  void SendPackets(TxBatch& out, Time now);
  bool HasAppDataToSend() const;
  // deferHeaderProtection: a 1-RTT packet's header protection is left to
  // ProtectPendingHeaders (run before its buffer is sent or copied).
  std::size_t BuildPacket(int spaceIdx, std::uint8_t* out, std::size_t cap, Time now, bool padToFull, bool ackOnly,
                          bool& ackEliciting, bool deferHeaderProtection = false);
  bool ProtectPendingHeaders();
  std::size_t BuildAppPayload(Writer& w, SentPacket& sp, Time now, bool allowData);
  void MaybeInitiateKeyUpdate();

  // Closing (engine_close.cpp).
  void CloseLocked(QuicError why, bool sendClose, bool appClose, std::uint64_t code, std::uint64_t frameType,
                   const std::string& reason);
  void EnterDraining(QuicError why);
  void TransportFailure(std::uint64_t code, const std::string& reason, std::uint64_t frameType = 0);
  void Finish();
  Duration IdleTimeout() const;
  bool Open() const { return state_ == State::Handshaking || state_ == State::Established; }

  const bool isClient_;
  Settings settings_;
  std::shared_ptr<ConnectionTracer> tracer_;
  sockaddr_storage peer_;
  PathSource peerLocal_;  // the local side of the path to peer_
  ResetTokenFn resetToken_;
  std::function<bool(std::uint64_t)> windowIncrease_;
  // The time of the call being handled: the engine's only notion of now.
  Time now_{};
  bool appWake_ = false, streamWake_ = false, dgramWake_ = false;
  // Ask the driver to write again at once (a send pass stopped early, or the
  // application queued something).
  bool writeAgain_ = false;
  std::vector<CidChange> cidChanges_;
  // Stream data of the packet being built, sealed straight from the send
  // buffers (see SealSource); a packet with more pieces copies the rest.
  static constexpr std::size_t kMaxSealSources = 32;
  SealSource sealSources_[kMaxSealSources];
  std::size_t sealSourceCount_ = 0;
  // Sealed 1-RTT packets of the send pass still without header protection,
  // whose masks are computed together.
  std::array<HeaderKey::Job, 256> hpJobs_{};
  std::size_t hpJobCount_ = 0;

  State state_ = State::Handshaking;
  QuicError closeErr_;
  bool finished_ = false;
  bool handshakeComplete_ = false, handshakeConfirmed_ = false, handshakeDoneSent_ = false, handshakeDonePending_ = false;
  Time created_{}, closeUntil_{}, lastClosePacket_{};
  std::vector<std::uint8_t> closePacket_;
  bool closePacketPending_ = false;

  TlsSession tls_;
  Space spaces_[3];
  CipherSuite appSuite_ = CipherSuite::Aes128Gcm;
  std::vector<std::uint8_t> appReadSecret_, appWriteSecret_;
  PacketKey appReadNext_, appReadPrev_;
  bool hasPrevRead_ = false;
  Time prevReadUntil_{};
  bool readPhase_ = false, writePhase_ = false;
  PacketNumber readPhaseStart_ = 0, writePhaseStart_ = 0;
  std::uint64_t packetsInWritePhase_ = 0;
  bool updateAwaitingAck_ = false;
  std::uint64_t keyUpdates_ = 0;

  // Connection IDs.
  ConnectionId originalDcid_, dcid_, peerScid_, retryScid_;
  bool retried_ = false, receivedAny_ = false;
  std::vector<std::uint8_t> token_;
  struct OwnCid {
    std::uint64_t seq;
    ConnectionId cid;
    std::uint8_t token[16];
    bool announced;
  };
  std::vector<OwnCid> ownCids_;
  std::uint64_t nextOwnSeq_ = 0;
  std::vector<std::uint64_t> newCidPending_;
  struct PeerCid {
    std::uint64_t seq;
    ConnectionId cid;
    std::uint8_t token[16];
    bool hasToken;
  };
  std::vector<PeerCid> peerCids_;
  std::uint64_t peerRetirePriorTo_ = 0, currentPeerSeq_ = 0;
  std::vector<std::uint64_t> retirePending_;

  TransportParams localParams_, peerParams_;
  bool havePeerParams_ = false;

  RttStats rtt_;
  std::unique_ptr<SendAlgorithm> cc_;
  ByteCount bytesInFlight_ = 0;
  int ptoCount_ = 0;
  Time lossTimer_{};
  Time lastAckElicitingSent_{}, lastReceived_{}, idleStart_{}, pacingTimer_{};
  bool ackElicitingSinceRecv_ = false;
  std::uint64_t bytesReceivedUnvalidated_ = 0, bytesSentUnvalidated_ = 0;
  bool addressValidated_ = false;
  std::size_t maxPacketSize_ = 1280;
  std::size_t basePacketSize_ = 1280;  // before path MTU discovery
  bool pmtuProbeSent_ = false;
  std::uint64_t packetsSent_ = 0, packetsReceived_ = 0, packetsLost_ = 0;
  EcnValidator ecn_;
  Ecn txEcn_ = Ecn::NotEct;  // codepoint of the 1-RTT packet being built

  // Streams and flow control.
  std::unordered_map<std::uint64_t, std::unique_ptr<StreamState>> streams_;
  StreamState* lastFrameStream_ = nullptr;  // the stream of the last frame received, while it exists
  StreamState* lastSendStream_ = nullptr;   // the stream last written into a packet, while it exists
  std::deque<std::uint64_t> sendQueue_, ctrlQueue_;
  std::deque<std::uint64_t> acceptBidi_, acceptUni_;
  std::uint64_t nextBidi_ = 0, nextUni_ = 0;            // local stream counts opened
  std::uint64_t peerMaxBidi_ = 0, peerMaxUni_ = 0;      // peer's limits for our streams
  std::uint64_t peerOpenedBidi_ = 0, peerOpenedUni_ = 0;  // streams the peer has opened
  std::uint64_t peerClosedBidi_ = 0, peerClosedUni_ = 0;
  std::uint64_t localMaxBidi_ = 0, localMaxUni_ = 0;    // our limits for the peer
  bool maxStreamsBidiPending_ = false, maxStreamsUniPending_ = false;
  std::uint64_t connSendMax_ = 0, connSent_ = 0;
  std::uint64_t connRecvLimit_ = 0, connRecvWindow_ = 0, connRecvHighest_ = 0, connConsumed_ = 0;
  bool maxDataPending_ = false, dataBlockedSent_ = false;
  Time lastConnWindowUpdate_{};

  // Datagrams.
  std::deque<std::vector<std::uint8_t>> dgramSend_, dgramRecv_;
  bool keepDgramRecv_ = true;
  // 1-RTT packets that arrived before the handshake completed, processed once it
  // has: dropping them would lose the datagrams they carry.
  static constexpr std::size_t kMaxEarly1Rtt = 16;
  struct EarlyPacket {
    std::vector<std::uint8_t> data;
    sockaddr_storage from;
    PathSource local;
    Ecn ecn;
  };
  Ecn rxEcn_ = Ecn::NotEct;  // of the datagram being handled
  const PathSource* rxLocal_ = nullptr;  // where the datagram being handled arrived
  packetBuffer* rxBuf_ = nullptr;  // the buffer the datagram being handled lies in, if known
  bool* rxBufRef_ = nullptr;       // the caller's reference to rxBuf_ on offer (see OnDatagram)
  std::vector<EarlyPacket> early1Rtt_;

  // Path validation of a new peer address (the peer moved, e.g. NAT rebinding).
  bool pathValidating_ = false;
  sockaddr_storage pendingPath_{};
  PathSource pendingLocal_;
  std::uint8_t pathChallenge_[8] = {};
  Time pathChallengeSent_{};
  int pathChallenges_ = 0;
  bool migrated_ = false;
  std::vector<std::uint8_t> pathChallengePacket_;  // waiting for the next write

  // Path responses to send.
  std::vector<std::array<std::uint8_t, 8>> pathResponses_;
  bool pingPending_ = false;

  // Frame scratch reused per packet.
  AckFrame ackScratch_;
};

}  // namespace lk::quic
