#pragma once
// One QUIC connection: handshake, packet protection, streams, flow control,
// loss recovery, connection IDs, key updates, idle time-out and closing.
// Its state is owned by its own run loop thread; application threads use the
// thread-safe calls below (and Stream), which take the connection's lock.
#include <netinet/in.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "quic/crypto.h"
#include "quic/errors.h"
#include "quic/frames.h"
#include "quic/recovery_hooks.h"
#include "quic/rtt_stats.h"
#include "quic/settings.h"
#include "quic/stream_buffers.h"
#include "quic/tls.h"
#include "quic/transport_params.h"

namespace lk::quic {

class Endpoint;
struct RxPacket;
class Stream;

inline Time Now() { return std::chrono::steady_clock::now(); }
constexpr Time kNoDeadline = Time::max();

class Connection : public std::enable_shared_from_this<Connection>, private TlsSession::Sink {
 public:
  // Client: peerAddr is the server, dcid a random first destination.
  // Server: dcid is the client's first destination, peerScid its source.
  Connection(std::shared_ptr<Endpoint> ep, bool isClient, const Settings& s, const sockaddr_storage& peerAddr,
             const ConnectionId& dcid, const ConnectionId& peerScid);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Start(std::string* err);
  // Blocks until the handshake is complete (true) or the connection failed.
  bool WaitHandshake(Time deadline, QuicError* err, const lk::ContextPtr& ctx = nullptr);

  // Each blocking call takes a deadline or a Context (whose end, by cancel or
  // deadline, ends the wait with a Canceled error).
  std::shared_ptr<Stream> OpenStream(Time deadline, QuicError* err);
  std::shared_ptr<Stream> OpenUniStream(Time deadline, QuicError* err);
  std::shared_ptr<Stream> AcceptStream(Time deadline, QuicError* err);
  std::shared_ptr<Stream> AcceptUniStream(Time deadline, QuicError* err);
  std::shared_ptr<Stream> OpenStream(const lk::ContextPtr& ctx, QuicError* err);
  std::shared_ptr<Stream> OpenUniStream(const lk::ContextPtr& ctx, QuicError* err);
  std::shared_ptr<Stream> AcceptStream(const lk::ContextPtr& ctx, QuicError* err);
  std::shared_ptr<Stream> AcceptUniStream(const lk::ContextPtr& ctx, QuicError* err);

  // RFC 9221 datagrams (only when both sides enabled them). Send blocks while
  // the send queue is full; arrivals beyond the receive queue are dropped.
  QuicError SendDatagram(const std::uint8_t* data, std::size_t len, Time deadline = kNoDeadline);
  std::vector<std::uint8_t> ReceiveDatagram(Time deadline, QuicError* err);
  std::vector<std::uint8_t> ReceiveDatagram(const lk::ContextPtr& ctx, QuicError* err);
  std::size_t MaxDatagramSize() const;

  // Closes with an application error code; streams and waiters fail at once.
  void CloseWithError(std::uint64_t code, const std::string& reason);
  // The closing error, empty while open.
  QuicError Err() const;
  // Blocks until the connection has ended (closed, drained or timed out).
  bool WaitClosed(Time deadline);

  bool IsClient() const { return isClient_; }
  std::string Alpn() const;
  std::vector<std::vector<std::uint8_t>> PeerCertificates() const;
  TransportParams PeerParams() const;
  sockaddr_storage RemoteAddr() const;

  struct Stats {
    std::uint64_t packetsSent = 0, packetsReceived = 0, packetsLost = 0, keyUpdates = 0;
    ByteCount congestionWindow = 0;
    Duration smoothedRtt{0};
    std::size_t packetSize = 0;
  };
  Stats GetStats() const;

  // Endpoint side: hands over a received datagram; false when the queue is
  // full (the caller recycles the buffer).
  bool Enqueue(RxPacket* p);
  // Whether the connection moved to a new, validated peer address.
  bool Migrated() const;
  const ConnectionId& OriginalDcid() const { return originalDcid_; }

 private:
  friend class Stream;
  friend class Endpoint;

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
  struct SentPacket {
    PacketNumber pn = -1;
    Time time{};
    std::uint32_t size = 0;
    bool ackEliciting = false, inFlight = false, pmtuProbe = false;
    PacketNumber largestAckedInside = -1;
    std::vector<SentFrame> frames;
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

  void Run();
  void ProcessDatagram(RxPacket* p);
  bool ProcessPacket(std::uint8_t* d, std::size_t n, const PacketHeader& h, RxPacket* p, bool& stop);
  void HandleVersionNegotiation(const PacketHeader& h);
  void HandleRetry(const std::uint8_t* d, std::size_t n, const PacketHeader& h);
  bool HandleFrames(Space& sp, int spaceIdx, const std::uint8_t* d, std::size_t n, bool& ackEliciting);
  bool HandleStreamFrame(const Frame& f);
  bool HandleAck(int spaceIdx, const AckFrame& ack, Time now);
  void OnPacketAcked(int spaceIdx, SentPacket& sp);
  void OnPacketLost(int spaceIdx, SentPacket& sp);
  void DetectLoss(int spaceIdx, Time now);
  void SetLossTimer();
  void OnLossTimer(Time now);
  bool CheckPeerParams();
  void OnHandshakeComplete();
  void DiscardSpace(int idx);
  void IssueConnectionIds();
  void RetireConnectionId(std::uint64_t seq);
  bool CheckStatelessReset(const std::uint8_t* d, std::size_t n);

  StreamState* GetOrOpenPeerStream(std::uint64_t id, bool& err);
  StreamState* NewStream(std::uint64_t id);
  void MaybeFinishStream(StreamState* s);
  void QueueSend(StreamState* s);
  void QueueCtrl(StreamState* s);
  void MaybeUpdateRecvWindow(StreamState* s);
  void MaybeUpdateConnWindow();
  std::uint64_t ConnSendCredit() const;

  // Sending.
  void SendPackets(Time now);
  bool HasAppDataToSend() const;
  std::size_t BuildPacket(int spaceIdx, std::uint8_t* out, std::size_t cap, Time now, bool padToFull, bool ackOnly,
                          bool& ackEliciting);
  std::size_t BuildAppPayload(Writer& w, SentPacket& sp, Time now, bool allowData);
  void SendClosePackets(Time now);
  SentPacket& NewSent(Space& sp, PacketNumber pn);
  SentPacket* FindSent(Space& sp, PacketNumber pn);
  void AdvanceRingLo(Space& sp);
  bool AmplificationLimited(std::size_t n) const;
  void MaybeInitiateKeyUpdate();

  void CloseLocked(QuicError why, bool sendClose, bool appClose, std::uint64_t code, std::uint64_t frameType,
                   const std::string& reason);
  void EnterDraining(QuicError why);
  void TransportFailure(std::uint64_t code, const std::string& reason, std::uint64_t frameType = 0);
  void Finish();
  Time NextTimer(Time now);
  Duration PtoDuration(int spaceIdx) const;
  Duration IdleTimeout() const;
  void WakeLoop();
  std::shared_ptr<Stream> MakeStream(std::uint64_t id);

  // Stream calls (under mu_).
  std::size_t StreamRead(std::uint64_t id, std::uint8_t* buf, std::size_t n, QuicError* err);
  std::size_t StreamWrite(std::uint64_t id, const std::uint8_t* buf, std::size_t n, QuicError* err);
  QuicError StreamCloseWrite(std::uint64_t id);
  void StreamReset(std::uint64_t id, std::uint64_t code);
  void StreamStopSending(std::uint64_t id, std::uint64_t code);
  void StreamSetDeadline(std::uint64_t id, Time rd, Time wd, bool setR, bool setW);
  std::shared_ptr<Stream> OpenStreamImpl(bool bidi, Time deadline, const lk::ContextPtr& ctx, QuicError* err);
  std::shared_ptr<Stream> AcceptImpl(bool bidi, Time deadline, const lk::ContextPtr& ctx, QuicError* err);
  std::vector<std::uint8_t> ReceiveDatagramImpl(Time deadline, const lk::ContextPtr& ctx, QuicError* err);

  std::shared_ptr<Endpoint> ep_;
  const bool isClient_;
  Settings settings_;
  sockaddr_storage peer_;
  std::thread thread_;

  // Wake-up of the run loop: received packets and a flag, under qmu_.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::vector<RxPacket*> rxQueue_, rxWork_;
  bool wake_ = false;

  mutable std::mutex mu_;
  std::condition_variable appCv_;
  State state_ = State::Handshaking;
  QuicError closeErr_;
  bool finished_ = false;
  bool handshakeComplete_ = false, handshakeConfirmed_ = false, handshakeDoneSent_ = false, handshakeDonePending_ = false;
  Time created_{}, closeUntil_{}, lastClosePacket_{};
  std::vector<std::uint8_t> closePacket_;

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
  bool pmtuProbeSent_ = false;
  std::uint64_t packetsSent_ = 0, packetsReceived_ = 0, packetsLost_ = 0;

  // Streams and flow control.
  std::unordered_map<std::uint64_t, std::unique_ptr<StreamState>> streams_;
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
  // 1-RTT packets that arrived before the handshake completed, processed once it
  // has: dropping them would lose the datagrams they carry.
  static constexpr std::size_t kMaxEarly1Rtt = 16;
  std::vector<std::unique_ptr<RxPacket>> early1Rtt_;
  std::condition_variable dgramCv_;

  // Path validation of a new peer address (the peer moved, e.g. NAT rebinding).
  void MaybeValidateNewPath(const sockaddr_storage& from, Time now);
  void SendPathChallenge(Time now);
  bool pathValidating_ = false;
  sockaddr_storage pendingPath_{};
  std::uint8_t pathChallenge_[8] = {};
  Time pathChallengeSent_{};
  int pathChallenges_ = 0;
  bool migrated_ = false;
  mutable std::mutex peerMu_;  // guards peer_ for readers outside the run loop

  // Path responses to send.
  std::vector<std::array<std::uint8_t, 8>> pathResponses_;
  bool pingPending_ = false;

  // Frame scratch reused per packet.
  AckFrame ackScratch_;
  std::vector<std::uint8_t> sendBuf_;
};

class Stream {
 public:
  Stream(std::shared_ptr<Connection> c, std::uint64_t id) : c_(std::move(c)), id_(id) {}
  std::uint64_t Id() const { return id_; }
  // Reads up to n bytes; blocks until some arrive. 0 with err Eof at the end.
  std::size_t Read(std::uint8_t* buf, std::size_t n, QuicError* err) { return c_->StreamRead(id_, buf, n, err); }
  // Writes all n bytes unless an error or the deadline stops it; returns the bytes taken.
  std::size_t Write(const std::uint8_t* buf, std::size_t n, QuicError* err) { return c_->StreamWrite(id_, buf, n, err); }
  // Sends FIN after the buffered data.
  QuicError CloseWrite() { return c_->StreamCloseWrite(id_); }
  // Abandons sending with an application error code (RESET_STREAM).
  void Reset(std::uint64_t code) { c_->StreamReset(id_, code); }
  // Abandons reading (STOP_SENDING).
  void StopSending(std::uint64_t code) { c_->StreamStopSending(id_, code); }
  void SetDeadline(Time t) { c_->StreamSetDeadline(id_, t, t, true, true); }
  void SetReadDeadline(Time t) { c_->StreamSetDeadline(id_, t, t, true, false); }
  void SetWriteDeadline(Time t) { c_->StreamSetDeadline(id_, t, t, false, true); }
  Connection& Conn() { return *c_; }

 private:
  std::shared_ptr<Connection> c_;
  std::uint64_t id_;
};

}  // namespace lk::quic
