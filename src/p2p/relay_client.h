#pragma once
// Circuit relay v2, client side: RESERVE and CONNECT on the relay's hop
// protocol, and the stop handler through which a relay hands us inbound
// circuits. A circuit is secured like any raw byte stream (Noise preferred,
// then TLS, chosen by multistream-select) and multiplexed with yamux; the
// connection is limited exactly when the relay sent a Limit.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/host.h"
#include "p2p/keys.h"
#include "p2p/raw_stream.h"
#include "p2p/task_group.h"

namespace lk::p2p {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::string_view kNoiseProtocol = "/noise";
inline constexpr std::string_view kTlsProtocol = "/tls/1.0.0";
inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

inline constexpr std::size_t kMaxRelayMessage = 4096;
inline constexpr Duration kReserveTimeout = std::chrono::minutes(1);
inline constexpr Duration kCircuitTimeout = std::chrono::seconds(30);
inline constexpr Duration kSecureTimeout = std::chrono::seconds(15);
// Relayed connections at once through a relay the host does not protect
// (not the node's own): each holds two threads (its session reader and its
// stream acceptor), and our circuits only ever come through our own relays.
inline constexpr std::size_t kMaxCircuitsViaStranger = 4;

// The security protocols offered on relayed connections, preferred first.
std::vector<std::string> relaySecurityProtocols(bool enableNoise);

// What the relay client needs of its host.
class RelayHost {
 public:
  virtual ~RelayHost() = default;
  virtual Host& AsHost() = 0;
  virtual const PrivateKey& HostKey() const = 0;
  virtual Result<StreamPtr> NewStreamOnConn(const ContextPtr& ctx, const HostConnPtr& c,
                                            const std::vector<ProtocolID>& protos) = 0;
  virtual Error AddConn(const HostConnPtr& c) = 0;
  virtual std::string NextConnID(const std::string& base) = 0;
  virtual bool Closed() const = 0;
  virtual ContextPtr HostContext() const = 0;
  virtual Duration NegotiationTimeout() const = 0;
};

class RelayClient {
 public:
  RelayClient(RelayHost& h, bool enableNoise) : h_(h), enableNoise_(enableNoise), sessions_(4096) {}
  // Registers the stop handler.
  void Install();
  void Stop();
  Result<Reservation> Reserve(const ContextPtr& ctx, const AddrInfo& relay);
  // Dials target through the relay named in circuitAddr
  // (".../p2p/RELAY/p2p-circuit[/p2p/TARGET]"); the connection joins the host.
  Result<HostConnPtr> DialCircuit(const ContextPtr& ctx, const PeerID& target, const Multiaddr& circuitAddr);

 private:
  void serveStop(StreamPtr s);
  std::size_t circuitsVia(const PeerID& relay);
  // Secures and multiplexes a circuit; the connection joins the host.
  Result<HostConnPtr> upgrade(const StreamPtr& circuit, Bytes pending, bool initiator, const PeerID& remote,
                              const Multiaddr& remoteAddr, bool limited);
  RelayHost& h_;
  bool enableNoise_;
  TaskGroup sessions_;  // one yamux reader per relayed connection
};

// The relay's peer ID and its own address (before "/p2p-circuit"), and the
// target named after it (empty when none), from a circuit address.
struct CircuitAddr {
  PeerID relay;
  Multiaddr relayAddr;  // transport part, without "/p2p/RELAY" (may be empty)
  Multiaddr relayFull;  // everything before "/p2p-circuit"
  PeerID target;
};
Result<CircuitAddr> parseCircuitAddr(const Multiaddr& a);

}  // namespace lk::p2p
