/*
 * Implements the QUIC host. HostImpl owns the transport, address book, relay client, hole puncher
 * and optional port mapper, and tracks connections in conns_ under mu_. Accepted connections,
 * winning direct dials and relayed connections all enter through AddConn, which runs connLoop for
 * each on connLoops_. connLoop fires notifiers, starts identify as a chore, and hands accepted
 * streams to inbound_, which looks handlers up in handlers_. Outbound streams go through
 * NewStream, bestConn, Connect and dialPeer, which applies per-peer backoff and races the known
 * addresses in raceDials; Close shuts everything down once.
 */
#include "p2p/quic_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/thread_start.h"
#include "p2p/conn_manager.h"
#include "p2p/dial_gate.h"
#include "p2p/hole_punch.h"
#include "p2p/inbound_streams.h"
#include "p2p/multistream.h"
#include "p2p/nat_services.h"
#include "p2p/peerstore.h"
#include "p2p/port_mapping.h"
#include "p2p/quic_transport.h"
#include "p2p/raw_stream.h"
#include "p2p/relay_client.h"
#include "p2p/task_group.h"
#include "quic/connection.h"

namespace lk::p2p {
namespace {

// Each marker is built once and returned by reference, so every caller gets the same error object.
const Error& errHostClosed() {
  static const Error e = Error::Marker("host is closed");
  return e;
}
const Error& errDialBackoff() {
  static const Error e = Error::Marker("dial backoff");
  return e;
}

// Addresses learned from Connect and identify stay this long unless renewed.
constexpr Duration kConnectAddrTTL = std::chrono::minutes(2);
// Failed dials to a peer back off for 5 s, doubling with each consecutive failure up to 5 minutes.
// Attempts in a race start 250 ms apart.
constexpr Duration kBackoffBase = std::chrono::seconds(5);
constexpr Duration kBackoffMax = std::chrono::minutes(5);
constexpr Duration kDialAttemptDelay = std::chrono::milliseconds(250);
constexpr Duration kPingIdle = std::chrono::seconds(60);
constexpr Duration kIdentifyTimeout = std::chrono::seconds(30);
constexpr std::size_t kPingSize = 32;

// To callers a zero MonoTime means no deadline, which the QUIC layer expresses as kNoDeadline.
quic::Time toQuic(MonoTime t) { return t == MonoTime{} ? quic::kNoDeadline : t; }

class QuicRawStream : public RawStream {
 public:
  explicit QuicRawStream(std::shared_ptr<quic::Stream> s) : s_(std::move(s)) {}
  ~QuicRawStream() override = default;
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    quic::QuicError err;
    std::size_t n = s_->Read(buf, len, &err);
    if (n > 0) return n;
    // End of stream, and a zero-byte read with no error, both come back as 0, the RawStream sign
    // of EOF.
    if (err.kind == quic::QuicError::Kind::Eof || !err) return std::size_t{0};
    return mapErr(err);
  }
  Result<std::size_t> ReadOrSink(std::uint8_t* buf, std::size_t len, const ReadSink& sink,
                                 const ReplySource* reply) override {
    quic::QuicError err;
    std::size_t n = reply ? s_->ReadOrSink(buf, len, sink, *reply, &err) : s_->ReadOrSink(buf, len, sink, &err);
    if (n > 0) return n;
    if (err.kind == quic::QuicError::Kind::Eof || !err) return std::size_t{0};
    return mapErr(err);
  }
  Result<std::optional<std::size_t>> TryRead(std::uint8_t* buf, std::size_t len) override {
    quic::QuicError err;
    std::size_t n = s_->TryRead(buf, len, &err);
    if (n > 0) return std::optional<std::size_t>{n};
    // TryRead separates three outcomes: bytes read, 0 for EOF, and an empty optional when nothing
    // is ready yet.
    if (err.kind == quic::QuicError::Kind::Eof) return std::optional<std::size_t>{0};
    if (err) return mapErr(err);
    return std::optional<std::size_t>{};
  }
  bool WatchReadable(std::function<void()> f) override {
    s_->WatchReadable(std::move(f));
    return true;
  }
  Error Write(const std::uint8_t* data, std::size_t len) override {
    // QUIC may accept only part of the buffer, so the loop writes the rest. It fails on an error,
    // or on a write that makes no progress, instead of spinning.
    while (len > 0) {
      quic::QuicError err;
      std::size_t n = s_->Write(data, len, &err);
      data += n;
      len -= n;
      if (err) return mapErr(err);
      if (n == 0) return Error::New("short write");
    }
    return {};
  }
  Error CloseWrite() override {
    quic::QuicError e = s_->CloseWrite();
    return e ? mapErr(e) : Error{};
  }
  void CloseRead() override { s_->StopSending(0); }
  void Reset() override {
    s_->Reset(0);
    s_->StopSending(0);
  }
  void SetReadDeadline(MonoTime t) override { s_->SetReadDeadline(toQuic(t)); }
  void SetWriteDeadline(MonoTime t) override { s_->SetWriteDeadline(toQuic(t)); }

 private:
  // Deadline and reset errors become the shared stream errors so callers can test for them
  // whatever the transport.
  static Error mapErr(const quic::QuicError& e) {
    if (e.kind == quic::QuicError::Kind::Timeout) return errStreamDeadline();
    if (e.kind == quic::QuicError::Kind::StreamReset) return errStreamReset();
    return quicError(e);
  }
  std::shared_ptr<quic::Stream> s_;
};

// Wraps a direct QUIC transport connection. It is never limited and passes datagram calls straight
// to the transport.
class DirectConn : public HostConnBase, public DatagramCapableConn {
 public:
  DirectConn(TransportConnPtr tc, std::string id, WallTime opened)
      : tc_(std::move(tc)), id_(std::move(id)), opened_(opened) {}
  std::string ID() const override { return id_; }
  PeerID RemotePeer() const override { return tc_->RemotePeer(); }
  Multiaddr RemoteMultiaddr() const override { return tc_->RemoteMultiaddr(); }
  Multiaddr LocalMultiaddr() const override { return tc_->LocalMultiaddr(); }
  WallTime Opened() const override { return opened_; }
  bool Limited() const override { return false; }
  bool IsClosed() const override { return tc_->IsClosed(); }
  Error Close() override {
    tc_->Close();
    return {};
  }
  Result<RawStreamPtr> OpenRaw(const ContextPtr& ctx) override {
    auto s = tc_->OpenStream(ctx);
    if (!s.ok()) return s.error();
    return RawStreamPtr(std::make_shared<QuicRawStream>(*s));
  }
  Result<RawStreamPtr> AcceptRaw(const ContextPtr& ctx) override {
    auto s = tc_->AcceptStream(ctx);
    if (!s.ok()) return s.error();
    return RawStreamPtr(std::make_shared<QuicRawStream>(*s));
  }
  Error SendDatagram(const ContextPtr& ctx, ByteView payload) override { return tc_->SendDatagram(ctx, payload); }
  Error SendDatagrams(const ContextPtr& ctx, const ByteView* payloads, std::size_t n, std::size_t* sent) override {
    return tc_->SendDatagrams(ctx, payloads, n, sent);
  }
  Error TrySendDatagrams(const ByteView* payloads, std::size_t n, std::size_t* sent) override {
    return tc_->TrySendDatagrams(payloads, n, sent);
  }
  Result<Bytes> ReceiveDatagram(const ContextPtr& ctx) override { return tc_->ReceiveDatagram(ctx); }
  Result<std::size_t> ReceiveDatagrams(const ContextPtr& ctx, std::vector<Bytes>& out, std::size_t max) override {
    return tc_->ReceiveDatagrams(ctx, out, max);
  }
  Error SetDatagramReadDeadline(MonoTime t) override { return tc_->SetDatagramReadDeadline(t); }
  std::size_t MaxDatagramSize() const override { return tc_->MaxDatagramSize(); }
  void AttachDatagramReader() override { tc_->AttachDatagramReader(); }
  void DetachDatagramReader() override { tc_->DetachDatagramReader(); }

 private:
  TransportConnPtr tc_;
  std::string id_;
  WallTime opened_;
};

// until is the end of the current backoff; delay is the last one applied and the base for the next
// doubling.
struct BackoffState {
  MonoTime until{};
  Duration delay{0};
};

// What identify told us about a peer, with when it last said where it sees
// us (the host's count of such reports; 0: never).
struct IdentityRecord {
  PeerIdentity identity;
  std::uint64_t observedSeq = 0;
};

class HostImpl final : public QuicHost, public Network, public ConnManager, public RelayHost, public PunchHost {
 public:
  // Members are initialised in declaration order. clock_ comes from tun_ and is declared before
  // book_, dialBacks_ and puncher_, which all use it.
  HostImpl(const PrivateKey& key, HostOptions opts, HostTuning tun)
      : key_(key),
        self_(PeerID::fromPublicKey(key.publicKey())),
        opts_(std::move(opts)),
        tun_(std::move(tun)),
        clock_(tun_.clock ? *tun_.clock : realClock()),
        book_(clock_),
        ctx_(Context::withCancel(Context::background())),
        connLoops_(tun_.maxConnections),
        inbound_(inboundHooks(), tun_.negotiationTimeout, handlerLimits(tun_)),
        chores_(kStrangerChores),
        reservedChores_(kReservedChores) {}
  ~HostImpl() override { Close(); }

  // On an error the caller closes the host, which ends what had started.
  Error Start(std::shared_ptr<QuicTransport> tr) {
    tr_ = std::move(tr);
    if (Error e = inbound_.start()) return e;
    if (Error e = tr_->Listen(opts_.ListenIP, static_cast<int>(opts_.UDPPort), tun_.quic)) return e;
    // These handlers are set before started_ is true, so they trigger no identify pushes.
    SetStreamHandler(std::string(kIdentifyProtocol), [this](StreamPtr s) { serveIdentify(std::move(s)); });
    SetRequestHandler(std::string(kIdentifyPushProtocol), [this](StreamPtr s) { servePush(std::move(s)); },
                      kIdentifyTimeout);
    SetRequestHandler(std::string(kPingProtocol), [](StreamPtr s) { servePing(std::move(s)); }, kPingIdle);
    SetRequestHandler(std::string(kDcutrProtocol), [this](StreamPtr s) { puncher_.Serve(s); },
                      kPunchExchangeTimeout);
    SetRequestHandler(std::string(kAutonatProtocol), [this](StreamPtr s) { serveAutonat(std::move(s)); },
                      kCircuitTimeout);
    relay_ = std::make_unique<RelayClient>(*this, opts_.EnableNoise);
    relay_->Install();
    if (tun_.portMapping) {
      PortMapper::Options po;
      // The mapper asks for the port the transport actually bound, not the configured UDPPort.
      po.port = tr_->LocalPort();
      mapper_ = std::make_unique<PortMapper>(po);
      if (Error e = mapper_->Start()) return e;
    }
    started_ = true;
    // The accept thread starts last, once everything a new connection uses is in place.
    auto accept = startThread([this] { acceptLoop(); });
    if (!accept.ok()) return wrapf("host", accept.error());
    acceptThread_ = std::move(*accept);
    return {};
  }

  // Host
  PeerID ID() const override { return self_; }
  std::vector<Multiaddr> Addrs() const override;
  Network& Net() override { return *this; }
  AddrBook& Peerstore() override { return book_; }
  ConnManager& ConnMgr() override { return *this; }
  void SetStreamHandler(const ProtocolID& proto, StreamHandler h) override {
    setHandler(proto, {std::move(h), false, {}});
  }
  void SetRequestHandler(const ProtocolID& proto, StreamHandler h, Duration requestWait) override {
    setHandler(proto, {std::move(h), true, requestWait});
  }
  void RemoveStreamHandler(const ProtocolID& proto) override;
  Result<StreamPtr> NewStream(const ContextPtr& ctx, const PeerID& p, const std::vector<ProtocolID>& protos,
                              const DialOptions& opts) override;
  Error Connect(const ContextPtr& ctx, const AddrInfo& ai, const DialOptions& opts) override;
  Result<Reservation> Reserve(const ContextPtr& ctx, const AddrInfo& relay) override;
  void SetHolePunchGate(std::function<bool(const PeerID&)> gate) override { puncher_.SetGate(std::move(gate)); }
  void HolePunchGateChanged(const PeerID& p) override {
    if (tun_.startHolePunch) puncher_.GateChanged(p);
  }
  Error Close() override;

  // QuicHost
  std::optional<PeerIdentity> Identified(const PeerID& p) const override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = identified_.find(p);
    if (it == identified_.end()) return std::nullopt;
    return it->second.identity;
  }
  Error WaitIdentified(const ContextPtr& ctx, const PeerID& p) override;
  Result<Duration> Ping(const ContextPtr& ctx, const PeerID& p) override;
  std::vector<std::string> SecurityProtocols() const override { return relaySecurityProtocols(opts_.EnableNoise); }
  std::uint16_t ListenPort() const override { return tr_ ? tr_->LocalPort() : 0; }

  // Network
  std::vector<ConnPtr> Conns() const override;
  std::vector<ConnPtr> ConnsToPeer(const PeerID& p) const override;
  Connectedness ConnectednessTo(const PeerID& p) const override;
  Error ClosePeer(const PeerID& p) override;
  void ClearBackoff(const PeerID& p) override {
    std::lock_guard<std::mutex> l(mu_);
    backoff_.erase(p);
  }
  NotifierID Notify(ConnNotifier n) override {
    std::lock_guard<std::mutex> l(mu_);
    NotifierID id = ++nextNotifier_;
    notifiers_[id] = std::make_shared<ConnNotifier>(std::move(n));
    return id;
  }
  void StopNotify(NotifierID id) override {
    std::lock_guard<std::mutex> l(mu_);
    notifiers_.erase(id);
  }

  // ConnManager: the tags live in cm_. A peer that loses its last tag with
  // no connection left is forgotten as a stranger is when it leaves.
  void Protect(const PeerID& p, const std::string& tag) override { cm_.Protect(p, tag); }
  // A peer that has just lost its last tag and has no connection loses its identify record and
  // learned addresses now, not when some later connection ends.
  bool Unprotect(const PeerID& p, const std::string& tag) override {
    bool still = cm_.Unprotect(p, tag);
    if (!still) {
      std::lock_guard<std::mutex> l(mu_);
      forgetIfGoneLocked(p);
    }
    return still;
  }
  bool IsProtected(const PeerID& p, const std::string& tag) const override { return cm_.IsProtected(p, tag); }

  // RelayHost
  Host& AsHost() override { return *this; }
  const PrivateKey& HostKey() const override { return key_; }
  Result<StreamPtr> NewStreamOnConn(const ContextPtr& ctx, const HostConnPtr& c,
                                    const std::vector<ProtocolID>& protos) override;
  Error AddConn(const HostConnPtr& c) override;
  // A host-wide counter follows the base ID, so each call yields a distinct key for conns_.
  std::string NextConnID(const std::string& base) override {
    std::lock_guard<std::mutex> l(mu_);
    return base + " #" + std::to_string(++nextConn_);
  }
  bool Closed() const override { return closed_; }
  ContextPtr HostContext() const override { return ctx_; }
  Duration NegotiationTimeout() const override { return tun_.negotiationTimeout; }

  // PunchHost
  bool SpawnChore(const PeerID& p, std::function<void()> f) override;
  std::vector<Multiaddr> PunchAddrs() const override;
  Error DialDirect(const ContextPtr& ctx, const PeerID& p, const std::vector<Multiaddr>& addrs) override;
  void SendPrePunch(const std::vector<Multiaddr>& addrs, int ttl) override;
  bool PeerSpeaks(const ContextPtr& ctx, const PeerID& p, std::string_view proto) override;

 private:
  void acceptLoop();
  void connLoop(const HostConnPtr& c);
  void setHandler(const ProtocolID& proto, InboundStreams::Handler h);
  InboundStreams::Hooks inboundHooks();
  // The same limits as kHandlerLimits, except the total, which comes from the tuning.
  static SlotLimits handlerLimits(const HostTuning& t) {
    SlotLimits l = kHandlerLimits;
    l.total = t.maxInboundHandlers;
    return l;
  }
  HostConnPtr bestConn(const PeerID& p, bool allowLimited) const;
  Error dialPeer(const ContextPtr& ctx, const PeerID& p, const DialOptions& opts);
  // The winner of a dial race: a direct connection still to be added to the
  // host, or a relayed one that already joined it.
  struct RaceWinner {
    TransportConnPtr direct;
    HostConnPtr relayed;
  };
  // A direct connection to p that is open, whichever side opened it.
  bool directTo(const PeerID& p) const;
  RaceWinner raceDials(const ContextPtr& ctx, const PeerID& p, const std::vector<Multiaddr>& direct,
                       const std::vector<Multiaddr>& circuits, Error* last, Duration stagger = kDialAttemptDelay);
  void fire(const HostConnPtr& c, bool connected);
  void trim();
  void identifyConn(const HostConnPtr& c);
  void serveIdentify(StreamPtr s);
  void servePush(StreamPtr s);
  static void servePing(StreamPtr s);
  void serveAutonat(StreamPtr s);
  void pushIdentify();
  void pushIdentifyTo(const HostConnPtr& c);
  IdentifyInfo ownInfo(const ConnPtr& c) const;
  void recordIdentity(const PeerID& p, const IdentifyInfo& info, bool push);
  // Anyone can make a new identity, so what a peer told us is kept while it
  // has a connection, and after that only for peers the node protects (paired
  // peers and its relay, whose number the node bounds). With mu_ held.
  bool connectedLocked(const PeerID& p) const;
  void forgetIfGoneLocked(const PeerID& p);

  PrivateKey key_;
  PeerID self_;
  HostOptions opts_;
  HostTuning tun_;
  Clock& clock_;
  MemoryAddrBook book_;
  TagConnManager cm_;
  ContextPtr ctx_;
  std::shared_ptr<QuicTransport> tr_;
  std::unique_ptr<RelayClient> relay_;
  std::unique_ptr<PortMapper> mapper_;

  mutable std::mutex mu_;
  std::condition_variable idCv_;
  // Every connection of the host by ID, including closed ones until their connLoop removes them.
  std::map<std::string, HostConnPtr> conns_;
  std::uint64_t nextConn_ = 0;
  std::map<ProtocolID, InboundStreams::Handler> handlers_;
  std::map<NotifierID, std::shared_ptr<ConnNotifier>> notifiers_;
  NotifierID nextNotifier_ = 0;
  std::map<PeerID, BackoffState> backoff_;
  DialGate dialGate_;
  std::map<PeerID, IdentityRecord> identified_;
  std::uint64_t observations_ = 0;

  std::atomic<bool> closed_{false};
  std::atomic<bool> started_{false};
  std::thread acceptThread_;
  // Bounds the number of connection loops, and so of connections, to tun_.maxConnections.
  TaskGroup connLoops_;
  InboundStreams inbound_;
  // Chores for p: a stranger's only in chores_, a protected peer's in
  // reservedChores_ first (see kReservedChores).
  TaskGroup chores_;
  TaskGroup reservedChores_;
  DialBackLimiter dialBacks_{clock_};
  HolePuncher puncher_{*this, clock_};
};

// When listening on the wildcard, lists one /ip4/.../udp/PORT/quic-v1 address per distinct IPv4
// interface address, loopback included; otherwise it lists the listen IP alone. The router mapping
// is then added if one stands.
std::vector<Multiaddr> HostImpl::Addrs() const {
  std::vector<Multiaddr> out;
  if (closed_ || !tr_) return out;
  std::string port = std::to_string(tr_->LocalPort());
  auto add = [&](const std::string& ip) {
    auto m = Multiaddr::parse("/ip4/" + ip + "/udp/" + port + "/quic-v1");
    if (m.ok() && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
  };
  if (opts_.ListenIP == "0.0.0.0") {
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
      for (ifaddrs* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
        add(buf);
      }
      freeifaddrs(ifs);
    }
  } else {
    add(opts_.ListenIP);
  }
  if (mapper_)
    if (auto m = mapper_->Mapped(); m && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
  return out;
}

void HostImpl::setHandler(const ProtocolID& proto, InboundStreams::Handler h) {
  {
    std::lock_guard<std::mutex> l(mu_);
    handlers_[proto] = std::move(h);
  }
  // After start, a handler change is pushed to peers that speak identify push, so their list of
  // our protocols stays current.
  if (started_) pushIdentify();
}

void HostImpl::RemoveStreamHandler(const ProtocolID& proto) {
  {
    std::lock_guard<std::mutex> l(mu_);
    handlers_.erase(proto);
  }
  if (started_) pushIdentify();
}

void HostImpl::acceptLoop() {
  while (!closed_) {
    auto tc = tr_->Accept(ctx_);
    if (!tc.ok()) {
      // Accept errors other than shutdown are retried after 10 ms so that a failing transport does
      // not spin the thread.
      if (closed_ || ctx_->done()) break;
      clock_.sleep(ctx_.get(), std::chrono::milliseconds(10));
      continue;
    }
    auto c = std::make_shared<DirectConn>(*tc, NextConnID((*tc)->ID()),
                                          std::chrono::system_clock::now());
    AddConn(c);
  }
}

Error HostImpl::AddConn(const HostConnPtr& c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) {
      c->Close();
      return errHostClosed();
    }
    // The connection is registered before its loop starts, so bestConn and connectedLocked see it
    // at once.
    conns_[c->ID()] = c;
  }
  // spawn fails when the group is full or closed. The connection is then withdrawn and closed, and
  // the error tells which case applied.
  if (!connLoops_.spawn([this, c] { connLoop(c); })) {
    {
      std::lock_guard<std::mutex> l(mu_);
      conns_.erase(c->ID());
    }
    c->Close();
    return closed_ ? errHostClosed() : Error::New("too many connections");
  }
  return {};
}

// Notifiers are copied under mu_ and called without it, so a callback may call back into the host.
// A notifier removed in the meantime may still get this one call.
void HostImpl::fire(const HostConnPtr& c, bool connected) {
  std::vector<std::shared_ptr<ConnNotifier>> ns;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, n] : notifiers_) ns.push_back(n);
  }
  ConnPtr cp = c;
  for (auto& n : ns) {
    auto& f = connected ? n->connected : n->disconnected;
    if (f) f(cp);
  }
}

void HostImpl::connLoop(const HostConnPtr& c) {
  fire(c, true);
  // A relayed or limited connection is handed to the hole puncher, which may try to reach the peer
  // directly.
  if (tun_.startHolePunch && (c->Limited() || c->RemoteMultiaddr().has(proto::P2PCircuit))) puncher_.OnRelayedConn(c);
  // A new connection may push the count over the high-water mark; trim closes the excess.
  trim();
  SpawnChore(c->RemotePeer(), [this, c] { identifyConn(c); });
  // Streams are accepted until the connection ends or the host closes. Each goes to inbound_ for
  // protocol negotiation and dispatch.
  while (!closed_) {
    auto raw = c->AcceptRaw(ctx_);
    if (!raw.ok()) break;
    inbound_.add(c, *raw);
  }
  c->Close();
  {
    std::lock_guard<std::mutex> l(mu_);
    conns_.erase(c->ID());
    // Erasing and forgetting under one lock leaves no gap in which recordIdentity could keep a
    // record, since it checks connectedLocked under the same lock.
    forgetIfGoneLocked(c->RemotePeer());
  }
  fire(c, false);
}

bool HostImpl::connectedLocked(const PeerID& p) const {
  // Closed connections count until their loop takes them out and forgets.
  for (auto& [id, c] : conns_)
    if (c->RemotePeer() == p) return true;
  return false;
}

void HostImpl::forgetIfGoneLocked(const PeerID& p) {
  // The record is kept while p has any connection or protection. Otherwise its identify record and
  // learned addresses go, while addresses given by the node stay.
  if (connectedLocked(p) || cm_.IsProtected(p, "")) return;
  identified_.erase(p);
  book_.ForgetLearned(p);
}

InboundStreams::Hooks HostImpl::inboundHooks() {
  InboundStreams::Hooks h;
  // A copy of the handler is returned so that it runs without mu_ held and survives a later
  // removal.
  h.handlerFor = [this](const ProtocolID& p) -> std::optional<InboundStreams::Handler> {
    std::lock_guard<std::mutex> l(mu_);
    auto it = handlers_.find(p);
    if (it == handlers_.end()) return std::nullopt;
    return it->second;
  };
  // Paired peers and our relays are protected by the node.
  h.isStranger = [this](const PeerID& p) { return !cm_.IsProtected(p, ""); };
  return h;
}

void HostImpl::trim() {
  std::vector<ConnPtr> open = Conns();
  // connsToTrim decides which connections to close from the open ones, cm_'s tags and the two
  // water marks.
  for (auto& c : connsToTrim(open, cm_, tun_.connHighWater, tun_.connLowWater)) c->Close();
}

std::vector<ConnPtr> HostImpl::Conns() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<ConnPtr> out;
  // Closed connections that stay in conns_ until their loop exits are left out.
  for (auto& [id, c] : conns_)
    if (!c->IsClosed()) out.push_back(c);
  return out;
}

std::vector<ConnPtr> HostImpl::ConnsToPeer(const PeerID& p) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<ConnPtr> out;
  for (auto& [id, c] : conns_)
    if (!c->IsClosed() && c->RemotePeer() == p) out.push_back(c);
  return out;
}

Connectedness HostImpl::ConnectednessTo(const PeerID& p) const {
  Connectedness r = Connectedness::NotConnected;
  // Returns Connected as soon as one unlimited connection is found, and Limited when only limited
  // ones exist.
  for (auto& c : ConnsToPeer(p)) {
    if (!c->Limited()) return Connectedness::Connected;
    r = Connectedness::Limited;
  }
  return r;
}

Error HostImpl::ClosePeer(const PeerID& p) {
  if (p.empty()) return {};
  for (auto& c : ConnsToPeer(p)) c->Close();
  return {};
}

HostConnPtr HostImpl::bestConn(const PeerID& p, bool allowLimited) const {
  // Direct first, then relayed without a limit, then (when allowed) limited;
  // the newest of each kind.
  std::lock_guard<std::mutex> l(mu_);
  HostConnPtr best[3];
  for (auto& [id, c] : conns_) {
    if (c->IsClosed() || c->RemotePeer() != p) continue;
    // Kind 0 is direct, 1 relayed without a limit, 2 limited. Example: a direct connection opened
    // earlier beats a limited one opened later. With allowLimited false and only limited
    // connections, the result is null.
    int kind = c->Limited() ? 2 : c->RemoteMultiaddr().has(proto::P2PCircuit) ? 1 : 0;
    if (!best[kind] || best[kind]->Opened() < c->Opened()) best[kind] = c;
  }
  if (best[0]) return best[0];
  if (best[1]) return best[1];
  return allowLimited ? best[2] : nullptr;
}

Result<StreamPtr> HostImpl::NewStreamOnConn(const ContextPtr& ctx, const HostConnPtr& c,
                                            const std::vector<ProtocolID>& protos) {
  auto raw = c->OpenRaw(ctx);
  if (!raw.ok()) return raw.error();
  // Negotiation gets tun_.negotiationTimeout, or the context's earlier deadline. The deadlines are
  // cleared afterwards, so the stream reaches the caller with none.
  MonoTime deadline = std::chrono::steady_clock::now() + tun_.negotiationTimeout;
  if (ctx && ctx->deadline() && *ctx->deadline() < deadline) deadline = *ctx->deadline();
  (*raw)->SetReadDeadline(deadline);
  (*raw)->SetWriteDeadline(deadline);
  auto sel = mss::selectOutbound(ioOf(**raw), protos);
  // A failed negotiation resets the stream so the peer is not left waiting on it.
  if (!sel.ok()) {
    (*raw)->Reset();
    return sel.error();
  }
  (*raw)->SetReadDeadline(MonoTime{});
  (*raw)->SetWriteDeadline(MonoTime{});
  // Bytes read past the negotiation stay in the stream, so the caller sees them first.
  return StreamPtr(std::make_shared<NegotiatedStream>(*raw, c, sel->protocol, std::move(sel->pending)));
}

Result<StreamPtr> HostImpl::NewStream(const ContextPtr& ctx, const PeerID& p, const std::vector<ProtocolID>& protos,
                                      const DialOptions& opts) {
  if (closed_) return errHostClosed();
  if (!ctx) return Error::New("context is nil");
  if (p == self_) return Error::New("cannot open a stream to self");
  HostConnPtr c = bestConn(p, opts.allowLimited);
  if (!c) {
    // With no usable connection, Connect dials from the address book. bestConn is asked again
    // because a dial may yield only a limited connection.
    if (Error e = Connect(ctx, AddrInfo{p, {}}, opts)) return e;
    c = bestConn(p, opts.allowLimited);
    if (!c) {
      if (bestConn(p, true))
        return Error::New("only a limited connection to " + p.toString() + " and limited connections not allowed");
      return Error::New("no connection to " + p.toString());
    }
  }
  // At most three attempts, each on the best connection at that moment. A failure on a connection
  // that is still open is returned at once.
  for (int attempt = 1;; attempt++) {
    auto s = NewStreamOnConn(ctx, c, protos);
    // The newest connection may be one the peer is just letting go (a dial-back
    // or the loser of a simultaneous dial): that is no reason to fail while
    // another connection to the peer is up.
    if (s.ok() || !c->IsClosed() || attempt == 3) return s;
    HostConnPtr next = bestConn(p, opts.allowLimited);
    if (!next) return s;
    c = next;
  }
}

Error HostImpl::Connect(const ContextPtr& ctx, const AddrInfo& ai, const DialOptions& opts) {
  if (closed_) return errHostClosed();
  if (!ctx) return Error::New("context is nil");
  if (ai.id.empty()) return Error::New("peer ID is empty");
  if (ai.id == self_) return Error::New("dial to self attempted");
  // Given addresses are added for kConnectAddrTTL before any dial, so that dialPeer finds them.
  if (!ai.addrs.empty()) book_.AddAddrs(ai.id, ai.addrs, kConnectAddrTTL);
  // An existing usable connection satisfies Connect unless a direct one is forced; in that case
  // dialPeer decides.
  if (!opts.forceDirect && bestConn(ai.id, opts.allowLimited)) return {};
  return dialPeer(ctx, ai.id, opts);
}

Error HostImpl::dialPeer(const ContextPtr& ctx, const PeerID& p, const DialOptions& opts) {
  // The gate pass is held for the rest of the dial. Once it is obtained, the host and context are
  // checked again, since either may have ended during the wait.
  auto pass = dialGate_.Enter(ctx, p);
  if (!pass.ok()) return pass.error();
  if (closed_) return errHostClosed();
  if (ctx->done()) return ctx->err();
  // Another dial may have connected while this one waited.
  {
    HostConnPtr c = bestConn(p, opts.allowLimited);
    // With forceDirect, only a direct connection counts as already connected.
    if (c && (!opts.forceDirect || !(c->Limited() || c->RemoteMultiaddr().has(proto::P2PCircuit)))) return {};
  }
  // A simultaneous connect to a peer behind a relayed connection is timed
  // with the peer over that connection rather than sent off alone.
  if (opts.forceDirect && opts.simultaneousConnect) {
    Error why;
    switch (puncher_.SimultaneousConnect(ctx, p, &why)) {
      case HolePuncher::Outcome::Direct:
        return {};
      case HolePuncher::Outcome::Failed:
        return wrapf("failed to dial " + p.toString(), why);
      case HolePuncher::Outcome::NotApplicable:
        break;
    }
  }
  MonoTime now = clock_.now();
  {
    std::lock_guard<std::mutex> l(mu_);
    // A peer still in backoff is refused without dialing. The error wraps errDialBackoff so
    // callers can recognise it.
    auto it = backoff_.find(p);
    if (it != backoff_.end() && it->second.until > now)
      return Error::Wrap("dial backoff: " + p.toString(), errDialBackoff());
  }
  std::vector<Multiaddr> direct, circuit;
  for (auto& a : book_.Addrs(p)) {
    if (a.has(proto::P2PCircuit))
      circuit.push_back(a);
    else if (isQuicAddr(a) || isOtherQuicVersionAddr(a))  // the latter fail with "unknown QUIC version"
      direct.push_back(a);
  }
  // Relay circuits alone are enough unless forceDirect is set, which drops them below.
  if (direct.empty() && (circuit.empty() || opts.forceDirect))
    return Error::New("failed to dial " + p.toString() + ": no addresses");

  // All attempts share tun_.dialTimeout from here on.
  auto dctx = Context::withTimeout(ctx, tun_.dialTimeout);
  Error last;
  if (opts.forceDirect) circuit.clear();
  auto won = raceDials(dctx, p, direct, circuit, &last);
  if (won.direct) {
    auto c = std::make_shared<DirectConn>(won.direct, NextConnID(won.direct->ID()), std::chrono::system_clock::now());
    if (Error e = AddConn(c)) return e;
  }
  // The peer's own dial may have reached us first (from an address of its we
  // did not know): that connection serves as well.
  if (won.direct || won.relayed || directTo(p)) {
    std::lock_guard<std::mutex> l(mu_);
    // Any success, including the peer's own direct connection, clears the backoff.
    backoff_.erase(p);
    return {};
  }
  if (!last && dctx->done()) last = dctx->err();
  if (!closed_) {
    std::lock_guard<std::mutex> l(mu_);
    auto& b = backoff_[p];
    // Backoff doubles with each consecutive failure from kBackoffBase: 5, 10, 20, 40, 80, 160 s,
    // then 320 s capped to 300 s.
    b.delay = b.delay == Duration::zero() ? kBackoffBase : std::min<Duration>(b.delay * 2, kBackoffMax);
    b.until = clock_.now() + b.delay;
  }
  return wrapf("failed to dial " + p.toString(), last ? last : Error::New("all dials failed"));
}

HostImpl::RaceWinner HostImpl::raceDials(const ContextPtr& ctx, const PeerID& p, const std::vector<Multiaddr>& direct,
                                         const std::vector<Multiaddr>& circuits, Error* last, Duration stagger) {
  // A peer's address list mixes addresses that answer with some that never
  // will (a LAN address seen from another network, an old NAT mapping), and
  // an unanswered QUIC dial only ends at the time-out. So the attempts
  // overlap: the next starts when the previous ones have failed or after a
  // short delay (RFC 8305's connection attempt delay); the first connection
  // wins and the others are cancelled, or closed should they still finish.
  // Direct addresses go first, so a peer that answers directly is reached
  // directly; relay circuits follow in the same race, so a peer behind a
  // router is reached through its relay after a short delay rather than
  // after every direct attempt has timed out. A direct connection the peer
  // opened meanwhile ends the race as well: its packets came from where it
  // really is, which beats retrying an address that no longer answers.
  struct Race {
    // Held by shared_ptr because attempts still running as chores after raceDials returns keep
    // updating it.
    std::mutex mu;
    std::condition_variable cv;
    RaceWinner winner;
    std::size_t running = 0;
    bool over = false;  // the caller has its answer; late connections are closed
    Error last;
    bool decided() const { return winner.direct || winner.relayed; }
  };
  auto race = std::make_shared<Race>();
  auto raceCtx = Context::withCancel(ctx);
  auto attempt = [this, race, raceCtx, p](const Multiaddr& a, bool viaRelay) {
    Error err;
    RaceWinner got;
    if (viaRelay) {
      auto c = relay_->DialCircuit(raceCtx, p, a);
      if (c.ok()) {
        got.relayed = *c;
      } else {
        err = wrapf(a.toString(), c.error());
      }
    } else {
      auto target = quicDialTarget(a);
      if (!target.ok()) {
        err = target.error();
      } else if (target->peer.empty() || target->peer == p) {
        auto tc = tr_->Dial(raceCtx, target->hostPort, p);
        if (tc.ok()) {
          got.direct = *tc;
        } else {
          err = wrapf(a.toString(), tc.error());
        }
      }
    }
    bool late = false;
    {
      std::lock_guard<std::mutex> l(race->mu);
      // Only the first connection wins. One arriving after a winner, or after the caller has its
      // answer, is closed outside the lock.
      if ((got.direct || got.relayed) && (race->decided() || race->over)) {
        late = true;
      } else if (got.direct || got.relayed) {
        race->winner = got;
      } else if (err) {
        race->last = err;
      }
      --race->running;
      race->cv.notify_all();
    }
    if (late && got.direct) got.direct->Close();
    if (late && got.relayed) got.relayed->Close();
  };
  // running reaching 0 means every started attempt has ended without a win, which lets the next
  // one start without waiting out the stagger.
  auto settled = [&] { return race->decided() || race->running == 0 || ctx->done() || directTo(p); };
  const std::size_t total = direct.size() + circuits.size();
  for (std::size_t i = 0; i < total; ++i) {
    {
      std::unique_lock<std::mutex> l(race->mu);
      // The first attempt starts at once. Each later one waits up to stagger, cut short when the
      // race settles.
      if (i > 0 && stagger > Duration::zero()) race->cv.wait_for(l, stagger, settled);
      if (race->decided() || ctx->done()) break;
      ++race->running;
    }
    const bool viaRelay = i >= direct.size();
    const Multiaddr& a = viaRelay ? circuits[i - direct.size()] : direct[i];
    // When no chore slot is free, the attempt runs on this thread and completes before the next
    // one starts.
    if (!SpawnChore(p, [attempt, a, viaRelay] { attempt(a, viaRelay); })) attempt(a, viaRelay);
  }
  // Every attempt ends with ctx at the latest; the short waits only notice
  // ctx's end without one.
  std::unique_lock<std::mutex> l(race->mu);
  while (!settled()) race->cv.wait_for(l, std::chrono::milliseconds(50));
  // over is set under race->mu before cancelling, so any connection completing later is closed
  // rather than reported.
  race->over = true;
  raceCtx->cancel();
  if (race->last) *last = race->last;
  return race->winner;
}

Result<Reservation> HostImpl::Reserve(const ContextPtr& ctx, const AddrInfo& relay) {
  if (closed_) return errHostClosed();
  if (!ctx) return Error::New("context is nil");
  return relay_->Reserve(ctx, relay);
}

Error HostImpl::Close() {
  // exchange lets only the first call shut down; later calls, including the destructor's, return
  // at once.
  if (closed_.exchange(true)) return {};
  ctx_->cancel();
  std::vector<HostConnPtr> cs;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, c] : conns_) cs.push_back(c);
  }
  for (auto& c : cs) c->Close();
  // Closing the transport ends its Accept, so the accept thread can be joined.
  if (tr_) tr_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  // Wakes WaitIdentified callers so they see closed_.
  idCv_.notify_all();
  if (relay_) relay_->Stop();
  if (mapper_) mapper_->Stop();
  connLoops_.close();
  inbound_.stop();
  chores_.close();
  reservedChores_.close();
  return {};
}

IdentifyInfo HostImpl::ownInfo(const ConnPtr& c) const {
  IdentifyInfo info;
  info.protocolVersion = std::string(kIdentifyProtocolVersion);
  info.agentVersion = std::string(kAgentVersion);
  info.publicKey = key_.publicKey();
  info.listenAddrs = Addrs();
  // Tells the peer the address this connection comes from, as seen by this host.
  if (c) info.observedAddr = c->RemoteMultiaddr();
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [p, h] : handlers_) info.protocols.push_back(p);
  return info;
}

void HostImpl::recordIdentity(const PeerID& p, const IdentifyInfo& info, bool push) {
  std::vector<Multiaddr> direct;
  for (auto& a : info.listenAddrs)
    if (!a.has(proto::P2PCircuit)) direct.push_back(a);
  std::lock_guard<std::mutex> l(mu_);
  // A peer whose last connection ended while its message was on the way has
  // been forgotten already; keeping this now would keep it for good.
  if (!connectedLocked(p) && !cm_.IsProtected(p, "")) return;
  // Only non-circuit listen addresses enter the book. They are marked learned, so they go when the
  // peer is forgotten.
  if (!direct.empty()) book_.AddLearned(p, direct, kRecentlyConnectedAddrTTL);
  auto& rec = identified_[p];
  PeerIdentity& id = rec.identity;
  // A push updates only the fields it carries. Example: a push holding just protocols replaces the
  // protocols and keeps the earlier versions and listen addresses.
  if (!push || !info.agentVersion.empty()) id.agentVersion = info.agentVersion;
  if (!push || !info.protocolVersion.empty()) id.protocolVersion = info.protocolVersion;
  if (!push || !info.protocols.empty()) id.protocols = info.protocols;
  if (!push || !info.listenAddrs.empty()) id.listenAddrs = info.listenAddrs;
  if (!info.observedAddr.empty()) {
    id.observedAddr = info.observedAddr;
    // observations_ orders reports across all peers, so PunchAddrs can take the latest first.
    rec.observedSeq = ++observations_;
  }
  idCv_.notify_all();
}

void HostImpl::identifyConn(const HostConnPtr& c) {
  auto ctx = Context::withTimeout(ctx_, kIdentifyTimeout);
  // This side opens the stream and reads the peer's one delimited identify message, all within
  // kIdentifyTimeout.
  auto s = NewStreamOnConn(ctx, c, {std::string(kIdentifyProtocol)});
  if (!s.ok()) return;
  (*s)->SetReadDeadline(std::chrono::steady_clock::now() + kIdentifyTimeout);
  BufferedReader r(ioOf(**s).read);
  auto msg = r.readDelimited(kMaxIdentifyBytes);
  if (!msg.ok()) {
    (*s)->Reset();
    return;
  }
  (*s)->Close();
  auto info = decodeIdentify(*msg, c->RemotePeer());
  if (info.ok()) recordIdentity(c->RemotePeer(), *info, false);
}

void HostImpl::serveIdentify(StreamPtr s) {
  s->SetWriteDeadline(std::chrono::steady_clock::now() + kIdentifyTimeout);
  Bytes msg = delimited(encodeIdentify(ownInfo(s->Connection())));
  if (s->Write(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())) {
    s->Reset();
    return;
  }
  s->Close();
}

void HostImpl::servePush(StreamPtr s) {
  s->SetReadDeadline(std::chrono::steady_clock::now() + kIdentifyTimeout);
  BufferedReader r(ioOf(*s).read);
  auto msg = r.readDelimited(kMaxIdentifyBytes);
  if (!msg.ok()) {
    s->Reset();
    return;
  }
  s->Close();
  PeerID p = s->Connection()->RemotePeer();
  auto info = decodeIdentify(*msg, p);
  if (info.ok()) recordIdentity(p, *info, true);
}

bool HostImpl::SpawnChore(const PeerID& p, std::function<void()> f) {
  // A protected peer uses reservedChores_ while it has room and falls back to chores_; a stranger
  // only ever uses chores_.
  if (cm_.IsProtected(p, "") && reservedChores_.spawn(f)) return true;
  return chores_.spawn(std::move(f));
}

// One push per peer that asked for them, each a chore of its own: a peer that
// never reads one holds up no other.
void HostImpl::pushIdentify() {
  if (closed_) return;
  // Keyed by peer, so each peer gets a single push, on its last qualifying connection in conns_
  // order.
  std::map<PeerID, HostConnPtr> targets;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, c] : conns_) {
      if (c->IsClosed()) continue;
      auto it = identified_.find(c->RemotePeer());
      if (it == identified_.end()) continue;
      auto& ps = it->second.identity.protocols;
      if (std::find(ps.begin(), ps.end(), kIdentifyPushProtocol) == ps.end()) continue;
      targets[c->RemotePeer()] = c;
    }
  }
  for (auto& target : targets) {
    HostConnPtr c = target.second;  // named for the capture: clang 14 cannot capture a structured binding
    SpawnChore(target.first, [this, c] { pushIdentifyTo(c); });
  }
}

void HostImpl::pushIdentifyTo(const HostConnPtr& c) {
  if (closed_) return;
  // Each push gets 5 seconds for negotiation, and the write gets its own 5-second deadline.
  auto ctx = Context::withTimeout(ctx_, std::chrono::seconds(5));
  auto s = NewStreamOnConn(ctx, c, {std::string(kIdentifyPushProtocol)});
  if (!s.ok()) return;
  Bytes msg = delimited(encodeIdentify(ownInfo(c)));
  (*s)->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if ((*s)->Write(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()))
    (*s)->Reset();
  else
    (*s)->Close();
}

void HostImpl::servePing(StreamPtr s) {
  std::uint8_t buf[kPingSize];
  for (;;) {
    // The idle deadline is renewed for each 32-byte round, so the stream lives as long as the peer
    // keeps pinging.
    s->SetReadDeadline(std::chrono::steady_clock::now() + kPingIdle);
    std::size_t got = 0;
    while (got < kPingSize) {
      auto n = s->Read(buf + got, kPingSize - got);
      if (!n.ok()) {
        s->Reset();
        return;
      }
      // EOF, even midway through a round, closes the stream cleanly.
      if (*n == 0) {
        s->Close();
        return;
      }
      got += *n;
    }
    if (s->Write(buf, kPingSize)) {
      s->Reset();
      return;
    }
  }
}

Result<Duration> HostImpl::Ping(const ContextPtr& ctx, const PeerID& p) {
  DialOptions o;
  // A ping may run over a limited connection.
  o.allowLimited = true;
  o.allowLimitedReason = "ping";
  auto s = NewStream(ctx, p, {std::string(kPingProtocol)}, o);
  if (!s.ok()) return s.error();
  std::uint8_t out[kPingSize];
  RAND_bytes(out, sizeof out);
  // The whole exchange gets at most 10 s, or less if the context ends sooner.
  MonoTime deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (ctx->deadline() && *ctx->deadline() < deadline) deadline = *ctx->deadline();
  (*s)->SetDeadline(deadline);
  auto start = std::chrono::steady_clock::now();
  if (Error e = (*s)->Write(out, sizeof out)) return e;
  BufferedReader r(ioOf(**s).read);
  auto back = r.readExact(kPingSize);
  if (!back.ok()) return back.error();
  auto rtt = std::chrono::steady_clock::now() - start;
  (*s)->Close();
  // The echo must match the random bytes sent, so a wrong reply is rejected.
  if (std::memcmp(back->data(), out, kPingSize) != 0) return Error::New("ping: wrong answer");
  return Duration(rtt);
}

std::vector<Multiaddr> HostImpl::PunchAddrs() const {
  std::vector<Multiaddr> out = Addrs();
  // Where a peer says it sees us is its word alone: only the peers the node
  // trusts for its public address (its relay and paired peers, which it
  // protects) are taken, the latest report first. A stranger's claim would
  // have our paired peers dial where it chose.
  std::vector<std::pair<std::uint64_t, Multiaddr>> seen;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [p, rec] : identified_)
      if (rec.observedSeq && isQuicAddr(rec.identity.observedAddr) && cm_.IsProtected(p, ""))
        seen.emplace_back(rec.observedSeq, rec.identity.observedAddr);
  }
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Observed addresses are appended newest first and without duplicates, but only while the list
  // holds fewer than kMaxPunchAddrs entries.
  for (auto& [seq, a] : seen)
    if (out.size() < kMaxPunchAddrs && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

// A connection counts as direct when it is open, not limited and not over a relay circuit.
bool HostImpl::directTo(const PeerID& p) const {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [id, c] : conns_)
    if (!c->IsClosed() && c->RemotePeer() == p && !c->Limited() && !c->RemoteMultiaddr().has(proto::P2PCircuit))
      return true;
  return false;
}

Error HostImpl::DialDirect(const ContextPtr& ctx, const PeerID& p, const std::vector<Multiaddr>& addrs) {
  if (closed_) return errHostClosed();
  if (directTo(p)) return {};
  Error last;
  // All at once: the other side dials now too, and a staggered start would
  // leave some of its packets facing a router we have not yet opened.
  auto won = raceDials(ctx, p, addrs, {}, &last, Duration::zero());
  if (won.direct) {
    auto c = std::make_shared<DirectConn>(won.direct, NextConnID(won.direct->ID()), std::chrono::system_clock::now());
    if (Error e = AddConn(c)) return e;
    return {};
  }
  // The peer's simultaneous dial may have produced a direct connection even though all of ours
  // failed.
  if (directTo(p)) return {};
  if (!last && ctx->done()) last = ctx->err();
  return last ? last : Error::New("hole punch: direct dial failed");
}

void HostImpl::SendPrePunch(const std::vector<Multiaddr>& addrs, int ttl) {
  if (closed_ || !tr_) return;
  for (const auto& a : addrs) {
    auto target = quicDialTarget(a);  // IP literals only here: no name is looked up
    // Unparseable addresses are skipped, and send errors are ignored.
    if (target.ok()) (void)tr_->SendProbe(target->hostPort, ttl);
  }
}

bool HostImpl::PeerSpeaks(const ContextPtr& ctx, const PeerID& p, std::string_view proto) {
  // Returns false when identify does not finish before ctx ends or the host closes.
  if (WaitIdentified(ctx, p)) return false;
  auto id = Identified(p);
  return id && std::find(id->protocols.begin(), id->protocols.end(), proto) != id->protocols.end();
}

void HostImpl::serveAutonat(StreamPtr s) {
  s->SetDeadline(std::chrono::steady_clock::now() + kCircuitTimeout);
  auto reply = [&](DialStatus st, const std::string& text, const Multiaddr& addr = {}) {
    Bytes m = delimited(encodeDialResponse(st, text, addr));
    if (s->Write(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()))
      s->Reset();
    else
      s->Close();
  };
  BufferedReader r(ioOf(*s).read);
  auto msg = r.readDelimited(kMaxNatMessage);
  if (!msg.ok()) {
    s->Reset();
    return;
  }
  auto req = decodeDialRequest(*msg);
  ConnPtr c = s->Connection();
  // The request must name the peer on this connection, so a dial-back is never made for another
  // peer.
  if (!req.ok() || req->peer != c->RemotePeer()) return reply(DialStatus::BadRequest, "bad dial request");
  if (c->Limited() || c->RemoteMultiaddr().has(proto::P2PCircuit))
    return reply(DialStatus::DialRefused, "refusing to dial back over a relayed connection");
  // dialBackCandidates decides from the requested addresses and this connection's remote address
  // which may be dialled.
  auto candidates = dialBackCandidates(req->addrs, c->RemoteMultiaddr());
  if (candidates.empty()) return reply(DialStatus::DialRefused, "no dialable addresses");
  // The per-peer limiter is consulted only after the request has passed every other check.
  if (!dialBacks_.allow(req->peer)) return reply(DialStatus::DialRefused, "too many dial requests");
  Error last;
  for (auto& a : candidates) {
    auto target = quicDialTarget(a);
    if (!target.ok()) continue;
    auto tc = tr_->Dial(Context::withTimeout(ctx_, tun_.dialTimeout), target->hostPort, req->peer);
    // A dial-back that connects is closed at once, and the address that answered is returned.
    if (tc.ok()) {
      (*tc)->Close();
      return reply(DialStatus::OK, "", a);
    }
    last = tc.error();
  }
  reply(DialStatus::DialError, last ? last.message() : "dial failed");
}

Error HostImpl::WaitIdentified(const ContextPtr& ctx, const PeerID& p) {
  std::unique_lock<std::mutex> l(mu_);
  // Polls every 20 ms as well as waking on idCv_, because the context ending and closed_ do not
  // signal idCv_ at that moment.
  while (!identified_.count(p)) {
    if (closed_) return errHostClosed();
    if (ctx->done()) return ctx->err();
    idCv_.wait_for(l, std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<QuicHost>> NewHost(const ContextPtr& ctx, const PrivateKey& key, HostOptions opts,
                                          HostTuning tuning) {
  if (!ctx) return Error::New("context is nil");
  // Port 0 passes validation and is handed to the transport as is.
  if (opts.UDPPort < 0 || opts.UDPPort > 65535) return Error::New("invalid UDP port " + std::to_string(opts.UDPPort));
  if (opts.ListenIP.empty()) opts.ListenIP = "0.0.0.0";
  in_addr a4{};
  // Only IPv4 literals are accepted: anything with ':' or rejected by inet_pton is refused.
  if (opts.ListenIP.find(':') != std::string::npos || inet_pton(AF_INET, opts.ListenIP.c_str(), &a4) != 1)
    return Error::New("listen IP must be IPv4: " + quote(opts.ListenIP));
  if (opts.ExtraTransport) return Error::New("extra transports are not supported");
  auto tr = NewTransport(key, {}, {WithDatagrams()});
  if (!tr.ok()) return tr.error();
  auto h = std::make_shared<HostImpl>(key, std::move(opts), std::move(tuning));
  // When Start fails, Close undoes whatever had already started before the host is dropped.
  if (Error e = h->Start(*tr)) {
    h->Close();
    return e;
  }
  return std::shared_ptr<QuicHost>(h);
}

}  // namespace lk::p2p
