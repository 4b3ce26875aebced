#pragma once
// What the node, forwarding and the facade ask of the peer host: streams,
// connections (some offering QUIC datagrams), the network view with its
// notifications, the address book, the connection manager, per-call dial
// options and the circuit relay client. The real host over our QUIC stack
// implements these; tests use in-memory doubles.
//
// Threading: every method may be called from any thread. Notifiers and stream
// handlers run on the host's own threads and must not block for long; the host
// calls them without holding any of its locks. Deadlines are monotonic times;
// MonoTime{} means "no deadline".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

namespace lk::p2p {

using ProtocolID = std::string;

class Conn;

// Takes up to len bytes without blocking; returns how many it took.
using ReadSink = std::function<std::size_t(const std::uint8_t* data, std::size_t len)>;
// Gives up to room bytes of a stream's other direction into buf without
// blocking; returns how many (0: none now). Called once without a buffer
// (null, 0) when the caller stops asking for a while.
using ReplySource = std::function<std::size_t(std::uint8_t* buf, std::size_t room)>;

// One bidirectional stream whose protocol has been negotiated.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to len bytes; 0 once the peer has half-closed and everything was read.
  // Errors: the deadline passed, the stream was reset or closed.
  virtual Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) = 0;
  // As Read, but a stream that can (a direct QUIC stream) hands the data that
  // arrives while the call waits to sink on the thread that received it,
  // which saves waking the caller: the sink must not block, nor use this
  // stream or its connection. The call returns what the sink left (at buf's
  // start), the end or an error; buf is the receiving thread's until then.
  // With a reply (may be null), that thread also takes the stream's answer
  // from it for a short while after the sink took bytes, and writes it as
  // Write would: the reply must not block, and must keep its bytes in order
  // with the caller's own writes (they take turns). When that while ends
  // before the call returns, the reply is told so once (null, 0). Other
  // streams read as Read does and never call either.
  virtual Result<std::size_t> ReadOrSink(std::uint8_t* buf, std::size_t len, const ReadSink& sink,
                                         const ReplySource* reply) {
    (void)sink;
    (void)reply;
    return Read(buf, len);
  }
  // All of data, or an error.
  virtual Error Write(const std::uint8_t* data, std::size_t len) = 0;
  virtual Error CloseWrite() = 0;  // half-close: the peer reads the end
  virtual Error Close() = 0;       // half-close and stop reading
  virtual void Reset() = 0;        // abort both directions
  virtual Error SetDeadline(MonoTime t) = 0;
  virtual Error SetReadDeadline(MonoTime t) = 0;
  virtual Error SetWriteDeadline(MonoTime t) = 0;
  virtual ProtocolID Protocol() const = 0;
  virtual std::shared_ptr<Conn> Connection() const = 0;
  // When a stream the peer opened reached the host (steady time), so that a
  // handler counts its limits from there and not from its own start; for
  // other streams, when the stream was made.
  virtual MonoTime Arrived() const = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

// One connection to a peer: direct QUIC, or relayed (limited, or with
// "/p2p-circuit" in its remote address).
class Conn {
 public:
  virtual ~Conn() = default;
  virtual std::string ID() const = 0;  // unique within the host
  virtual PeerID RemotePeer() const = 0;
  virtual Multiaddr RemoteMultiaddr() const = 0;
  virtual Multiaddr LocalMultiaddr() const = 0;
  virtual WallTime Opened() const = 0;
  virtual bool Limited() const = 0;  // the relay set a limit on this circuit
  virtual bool IsClosed() const = 0;
  virtual Error Close() = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// A connection that also carries QUIC datagrams (direct QUIC connections of
// the host). Found with std::dynamic_pointer_cast from a ConnPtr.
class DatagramCapableConn {
 public:
  virtual ~DatagramCapableConn() = default;
  // May block while 16384 datagrams wait to be sent; ends with ctx.
  virtual Error SendDatagram(const ContextPtr& ctx, ByteView payload) = 0;
  // Sends a burst in order, as SendDatagram one by one would; *sent counts
  // those taken before an error stopped it (the error is the next one's).
  // Connections that can take a burst at once override it.
  virtual Error SendDatagrams(const ContextPtr& ctx, const ByteView* payloads, std::size_t n, std::size_t* sent) {
    for (*sent = 0; *sent < n; ++*sent)
      if (Error e = SendDatagram(ctx, payloads[*sent])) return e;
    return {};
  }
  // As SendDatagrams, but takes only what the connection can queue now and
  // never waits for room: *sent may be short of n without an error. The
  // default takes nothing.
  virtual Error TrySendDatagrams(const ByteView* payloads, std::size_t n, std::size_t* sent) {
    *sent = 0;
    return {};
  }
  // Waits for the next datagram; arrivals beyond 32768 unread ones are dropped.
  virtual Result<Bytes> ReceiveDatagram(const ContextPtr& ctx) = 0;
  // Waits as ReceiveDatagram does, then appends the first and every datagram
  // already waiting (at most max in all) to out; returns how many. One wake-up
  // of the reader serves a burst. Connections that can take a burst at once
  // override it.
  virtual Result<std::size_t> ReceiveDatagrams(const ContextPtr& ctx, std::vector<Bytes>& out, std::size_t max) {
    if (max == 0) return std::size_t{0};
    auto d = ReceiveDatagram(ctx);
    if (!d.ok()) return d.error();
    out.push_back(std::move(*d));
    return std::size_t{1};
  }
  virtual Error SetDatagramReadDeadline(MonoTime t) = 0;  // accepted and ignored
  virtual std::size_t MaxDatagramSize() const = 0;        // 0 where not offered
  // A connection may drop received datagrams while it has no reader, so that
  // a peer cannot make it keep payloads nobody reads (the host's direct QUIC
  // connections do). A reader attaches before the peer may send what it must
  // read, and detaches when it stops reading; the last detach drops what
  // still waits. Counted; the default keeps every datagram.
  virtual void AttachDatagramReader() {}
  virtual void DetachDatagramReader() {}
};

enum class Connectedness { NotConnected, Connected, Limited };

struct ConnNotifier {
  std::function<void(const ConnPtr&)> connected;     // may be empty
  std::function<void(const ConnPtr&)> disconnected;  // may be empty
};

class Network {
 public:
  virtual ~Network() = default;
  virtual std::vector<ConnPtr> Conns() const = 0;
  virtual std::vector<ConnPtr> ConnsToPeer(const PeerID& p) const = 0;
  // Connected: an open connection that is not limited; Limited: only limited ones.
  virtual Connectedness ConnectednessTo(const PeerID& p) const = 0;
  virtual Error ClosePeer(const PeerID& p) = 0;
  virtual void ClearBackoff(const PeerID& p) = 0;
  using NotifierID = std::uint64_t;
  virtual NotifierID Notify(ConnNotifier n) = 0;
  virtual void StopNotify(NotifierID id) = 0;
};

// Address times to live.
inline constexpr Duration kPermanentAddrTTL = Duration::max();
inline constexpr Duration kRecentlyConnectedAddrTTL = std::chrono::minutes(10);
inline constexpr Duration kRelayCandidateAddrTTL = std::chrono::minutes(3);

class AddrBook {
 public:
  virtual ~AddrBook() = default;
  // Adds addresses; an address already known only ever gets a later expiry.
  virtual void AddAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs, Duration ttl) = 0;
  // Replaces the time to live of each address; 0 forgets them.
  virtual void SetAddrs(const PeerID& p, const std::vector<Multiaddr>& addrs, Duration ttl) = 0;
  virtual void ClearAddrs(const PeerID& p) = 0;
  virtual std::vector<Multiaddr> Addrs(const PeerID& p) const = 0;  // unexpired only
};

class ConnManager {
 public:
  virtual ~ConnManager() = default;
  virtual void Protect(const PeerID& p, const std::string& tag) = 0;
  // True while the peer stays protected under another tag.
  virtual bool Unprotect(const PeerID& p, const std::string& tag) = 0;
  virtual bool IsProtected(const PeerID& p, const std::string& tag) const = 0;  // tag "" = any
};

// Per-call options of NewStream and Connect.
struct DialOptions {
  bool allowLimited = false;  // a relayed (limited) connection may carry the stream
  std::string allowLimitedReason;
  bool forceDirect = false;           // dial a direct connection even when one exists relayed
  bool simultaneousConnect = false;   // take the dialing side of a simultaneous connect
  std::string simultaneousConnectReason;
};

struct AddrInfo {
  PeerID id;
  std::vector<Multiaddr> addrs;
};

// A circuit relay v2 reservation as the relay granted it.
struct Reservation {
  WallTime expiry;                 // from the relay's Unix seconds
  std::vector<Multiaddr> addrs;    // the relay's public addresses
  Bytes voucher;                   // signed envelope, kept as received
};

class Host {
 public:
  virtual ~Host() = default;
  virtual PeerID ID() const = 0;
  // Current listen addresses (0.0.0.0 expanded, mapped external ones added).
  virtual std::vector<Multiaddr> Addrs() const = 0;
  virtual Network& Net() = 0;
  virtual AddrBook& Peerstore() = 0;
  virtual ConnManager& ConnMgr() = 0;

  using StreamHandler = std::function<void(StreamPtr)>;
  virtual void SetStreamHandler(const ProtocolID& proto, StreamHandler h) = 0;
  // As SetStreamHandler, for a protocol whose opener speaks first (a request,
  // then the answer): the host may wait for the request's first bytes (or
  // the stream's end), up to requestWait after the stream's arrival, before
  // it starts the handler, so that an idle stream holds no thread.
  virtual void SetRequestHandler(const ProtocolID& proto, StreamHandler h, Duration requestWait) {
    (void)requestWait;
    SetStreamHandler(proto, std::move(h));
  }
  virtual void RemoveStreamHandler(const ProtocolID& proto) = 0;
  // Opens a stream for the first protocol of protos the peer accepts,
  // connecting first when needed (addresses from the address book).
  virtual Result<StreamPtr> NewStream(const ContextPtr& ctx, const PeerID& p, const std::vector<ProtocolID>& protos,
                                      const DialOptions& opts = {}) = 0;
  // Adds ai's addresses to the address book and connects when not connected.
  virtual Error Connect(const ContextPtr& ctx, const AddrInfo& ai, const DialOptions& opts = {}) = 0;
  // Circuit relay v2 RESERVE on the relay (connecting first when needed).
  virtual Result<Reservation> Reserve(const ContextPtr& ctx, const AddrInfo& relay) = 0;
  // Hole punching (the direct-connection upgrade over a relayed connection)
  // runs only with peers the gate lets through; with no gate, with none.
  // The gate is called on the host's threads and must not block.
  virtual void SetHolePunchGate(std::function<bool(const PeerID&)> gate) { (void)gate; }
  // The gate may now let p through: the host starts an upgrade when it holds
  // a relayed connection that p dialled.
  virtual void HolePunchGateChanged(const PeerID& p) { (void)p; }
  // Closes every connection and the socket; later calls return errors.
  virtual Error Close() = 0;
};
using HostPtr = std::shared_ptr<Host>;

}  // namespace lk::p2p
