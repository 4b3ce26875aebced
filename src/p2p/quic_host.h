#pragma once
// The peer host over our QUIC stack: NewHost checks the settings, binds one
// UDP socket that listens and makes every dial, and serves identify, identify
// push and ping. Connections are direct QUIC (DatagramCapableConn) or relayed.
//
// Threads: one accept thread; one thread per connection that accepts its
// streams and notices its end; inbound streams are negotiated without a
// thread of their own and handled on a bounded pool, within per-peer limits
// (InboundStreams; streams beyond them are reset). Notifiers and handlers
// are called without host locks. Close() must not be called from a stream
// handler or notifier of the same host (it waits for them).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "p2p/host.h"
#include "p2p/identify.h"
#include "p2p/inbound_ledger.h"
#include "p2p/keys.h"
#include "quic/settings.h"

namespace lk::p2p {

// A transport offered beside QUIC. No such transport exists in this system;
// NewHost refuses any that is set.
class ExtraTransportSpec {
 public:
  virtual ~ExtraTransportSpec() = default;
};

struct HostOptions {
  std::string ListenIP;  // IPv4 dotted text; empty: "0.0.0.0"
  std::int64_t UDPPort = 0;
  std::shared_ptr<ExtraTransportSpec> ExtraTransport;
  bool EnableNoise = true;
};

// The host's chores (identify requests and pushes, the upgrade this side
// starts, a dial's attempts) each run on a thread of their own. A stranger
// that never answers holds its thread until the negotiation time-out, so
// strangers' chores together take at most kStrangerChores threads; the chores
// of peers the node protects (its relay, paired peers) have kReservedChores
// of their own and use the strangers' ones when those run out. Protection is
// looked at when a chore is spawned; a chore whose share is full is not run.
// In all, the host runs at most kStrangerChores + kReservedChores chores.
inline constexpr std::size_t kStrangerChores = 32;
inline constexpr std::size_t kReservedChores = 32;

// What the settings record leaves to the builder of the host.
struct HostTuning {
  // The engine settings every connection starts from (the tuning layer fills
  // them); TLS, ALPN and datagrams are set by the host.
  quic::Settings quic;
  // Ask the router for a port mapping (UPnP / NAT-PMP). Tests switch it off.
  bool portMapping = true;
  // Start the direct-connection upgrade on relayed connections that peers
  // dial (answering and synchronised dials stay). Tests of the node's own
  // upgrade switch it off.
  bool startHolePunch = true;
  Duration dialTimeout = std::chrono::seconds(15);
  Duration negotiationTimeout = std::chrono::seconds(10);
  std::size_t connHighWater = 192;
  std::size_t connLowWater = 160;
  std::size_t maxInboundHandlers = kHandlerLimits.total;
  std::size_t maxConnections = 4096;
  Clock* clock = nullptr;  // null: the real clock
};

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";

// What identify told us about a peer.
struct PeerIdentity {
  std::string agentVersion;
  std::string protocolVersion;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listenAddrs;
  Multiaddr observedAddr;
};

class QuicHost : public Host {
 public:
  // The peer's last identify message, if any arrived. Kept while the peer has
  // a connection, and after that only while the connection manager protects it.
  virtual std::optional<PeerIdentity> Identified(const PeerID& p) const = 0;
  // Waits until the peer's identify answer arrived (or ctx ends).
  virtual Error WaitIdentified(const ContextPtr& ctx, const PeerID& p) = 0;
  // Round trip of one ping on a new stream.
  virtual Result<Duration> Ping(const ContextPtr& ctx, const PeerID& p) = 0;
  // The security protocols offered on relayed connections, in order.
  virtual std::vector<std::string> SecurityProtocols() const = 0;
  virtual std::uint16_t ListenPort() const = 0;
};

// Checks and texts: "context is nil", "invalid UDP port %d",
// "listen IP must be IPv4: %q", "extra transports are not supported".
Result<std::shared_ptr<QuicHost>> NewHost(const ContextPtr& ctx, const PrivateKey& key, HostOptions opts,
                                          HostTuning tuning = {});

}  // namespace lk::p2p
