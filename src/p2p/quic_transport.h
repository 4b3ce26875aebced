#pragma once
// The QUIC transport of the host: one UDP socket (one quic::Endpoint) that
// listens and makes every dial, ALPN "libp2p", libp2p TLS certificates with
// the peer ID checked on both sides, and the datagram switch. Each dialled or
// accepted connection is a TransportConn; its datagram operations work only
// when the transport was built WithDatagrams.
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "p2p/keys.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "quic/settings.h"

namespace lk::quic {
class Endpoint;
class Connection;
class Stream;
class TlsCredentials;
struct QuicError;
}  // namespace lk::quic

namespace lk::p2p {

// "%s" text of a QUIC error as an Error.
Error quicError(const quic::QuicError& e);

// The largest datagram payload reported for every direct QUIC connection.
inline constexpr std::size_t kQuicMaxDatagramSize = 1280;

class QuicTransport;

class TransportConn {
 public:
  TransportConn(std::shared_ptr<quic::Connection> c, std::shared_ptr<QuicTransport> t, PeerID remote,
                PublicKey remoteKey, Multiaddr local, Multiaddr remoteAddr);
  ~TransportConn();

  // local multiaddr text, "->", remote multiaddr text
  std::string ID() const;
  const PeerID& RemotePeer() const { return remote_; }
  const PublicKey& RemotePublicKey() const { return remoteKey_; }
  const Multiaddr& LocalMultiaddr() const { return local_; }
  const Multiaddr& RemoteMultiaddr() const { return remoteAddr_; }
  std::string Transport() const { return "quic-v1"; }

  // A new bidirectional stream; waits while the peer's stream limit is reached.
  Result<std::shared_ptr<quic::Stream>> OpenStream(const ContextPtr& ctx);
  Result<std::shared_ptr<quic::Stream>> AcceptStream(const ContextPtr& ctx);

  Error SendDatagram(const ContextPtr& ctx, ByteView payload);
  // A burst under one taking of the connection's lock (see DatagramCapableConn).
  Error SendDatagrams(const ContextPtr& ctx, const ByteView* payloads, std::size_t n, std::size_t* sent);
  Error TrySendDatagrams(const ByteView* payloads, std::size_t n, std::size_t* sent);
  Result<Bytes> ReceiveDatagram(const ContextPtr& ctx);
  // Every one waiting, under one taking of the connection's lock (see DatagramCapableConn).
  Result<std::size_t> ReceiveDatagrams(const ContextPtr& ctx, std::vector<Bytes>& out, std::size_t max);
  Error SetDatagramReadDeadline(MonoTime t);
  std::size_t MaxDatagramSize() const;
  // Received datagrams are kept only while a reader is attached (see DatagramCapableConn).
  void AttachDatagramReader();
  void DetachDatagramReader();

  // Closes with code 0 (CloseWithError: with the given code).
  void Close();
  void CloseWithError(std::uint64_t code, const std::string& reason);
  bool IsClosed() const;
  quic::Connection& Quic() { return *c_; }

 private:
  std::shared_ptr<quic::Connection> c_;
  std::shared_ptr<QuicTransport> t_;
  PeerID remote_;
  PublicKey remoteKey_;
  Multiaddr local_, remoteAddr_;
  std::atomic<bool> closed_{false};
  bool registered_ = false;  // set by the transport before the connection is handed out
  friend class QuicTransport;
};
using TransportConnPtr = std::shared_ptr<TransportConn>;

using TransportOption = std::function<Error(QuicTransport&)>;
TransportOption WithDatagrams();

class QuicTransport : public std::enable_shared_from_this<QuicTransport> {
 public:
  ~QuicTransport();
  // Both switches (nothing in the system calls these).
  void EnableDatagrams(bool on) {
    enableDatagrams_ = on;
    datagramsSupported_ = on;
  }
  bool DatagramsEnabled() const { return enableDatagrams_; }
  bool DatagramsSupported() const { return datagramsSupported_; }

  // Opens the socket on ip:port and listens. `base` is the engine settings
  // record that every connection starts from (TLS is filled in here).
  Error Listen(const std::string& ip, int port, const quic::Settings& base);
  // Dials hostPort and checks that the peer proves `expected`.
  Result<TransportConnPtr> Dial(const ContextPtr& ctx, const std::string& hostPort, const PeerID& expected);
  // The next accepted connection (its peer already proven).
  Result<TransportConnPtr> Accept(const ContextPtr& ctx);
  // Sends one short datagram of random bytes that no QUIC endpoint takes for
  // a packet (its fixed bit is clear) to hostPort (an IPv4 literal and port),
  // from the listening socket, with this IP time to live.
  Error SendProbe(const std::string& hostPort, int ttl);
  void Close();

  std::uint16_t LocalPort() const;
  const PeerID& LocalPeer() const { return self_; }

 private:
  friend class TransportConn;
  friend Result<std::shared_ptr<QuicTransport>> NewTransport(const PrivateKey&, ByteView,
                                                             const std::vector<TransportOption>&);
  friend TransportOption WithDatagrams();
  QuicTransport() = default;
  quic::Settings settingsFor(bool server, std::function<bool(const std::vector<std::vector<std::uint8_t>>&)> check) const;
  Result<TransportConnPtr> wrap(std::shared_ptr<quic::Connection> c);
  // Window increases. The transport grants one once the connection is
  // registered (wrapped, its peer proven) and its resource scope takes the
  // bytes; the host runs without resource limits, so registration decides. A
  // request before that is refused, and the QUIC layer asks again later.
  // A listener's hook forwards to the hook of the protocol TLS negotiated,
  // and refuses when that protocol has none (only "libp2p" has one).
  // Both are called by the QUIC layer with the connection's lock held: they
  // take only regMu_.
  bool allowWindowIncrease(const quic::Connection& c, std::uint64_t bytes) const;
  bool allowListenerWindowIncrease(const quic::Connection& c, std::uint64_t bytes) const;
  void registerConn(const quic::Connection& c, std::string alpn);
  void unregisterConn(const quic::Connection& c);

  PrivateKey key_;
  PeerID self_;
  std::shared_ptr<quic::TlsCredentials> creds_;
  quic::Settings base_;
  std::string listenIP_;
  std::shared_ptr<quic::Endpoint> ep_;
  std::atomic<bool> enableDatagrams_{false}, datagramsSupported_{false};
  std::atomic<bool> closed_{false};
  mutable std::mutex regMu_;
  std::map<const quic::Connection*, std::string> registered_;  // the negotiated protocol of each; guarded by regMu_
};

// Builds a transport; a pre-shared key is refused. Options run in order and
// the first error is returned.
Result<std::shared_ptr<QuicTransport>> NewTransport(const PrivateKey& key, ByteView psk,
                                                   const std::vector<TransportOption>& opts);

// "/ip4/A/udp/P/quic-v1" for a socket address.
Multiaddr quicMultiaddr(const sockaddr_storage& a);
// "host:port" of a direct QUIC address (/ip4, /ip6, /dns4 or /dns6, then
// /udp/P/quic-v1, optionally /p2p/ID). Names are resolved to IPv4 here, so
// call it off the I/O threads. Returns the peer ID in the address, if any.
struct DialTarget {
  std::string hostPort;
  PeerID peer;
};
Result<DialTarget> quicDialTarget(const Multiaddr& a);
// True for an address quicDialTarget can take (no name lookup).
bool isQuicAddr(const Multiaddr& a);
// True for a direct address of a QUIC version we do not speak ("/quic", the
// pre-standard draft-29): dialling it fails with "unknown QUIC version".
bool isOtherQuicVersionAddr(const Multiaddr& a);

}  // namespace lk::p2p
