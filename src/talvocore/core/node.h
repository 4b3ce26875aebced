#pragma once
// The peer node: one peer host with the node's identity and its store of
// paired peers, and the node's own logic on top of them: its pairing record
// and code, pairing and unpairing, dialing paired peers with their stored
// addresses, streams that fall back from a stale relayed connection to a
// fresh dial, a reconnect pass every 5 s, per-peer status, the node's two
// stream protocols, the relay reservation, the direct-connection upgrade and
// the connection reports to the relay.
//
// Threading: every method may be called from any thread. The node's locks
// guard its fields only; none is held while the node calls the host, the peer
// store or another service. Long-lived loops and dial tasks are threads of the
// node's task group: they end with their contexts and the node's destructor
// joins them. Stop functions never join, so a loop may call its own.
// Stream handlers and connection notifiers hold only weak references to the
// node and to the services' records.
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "p2p/host.h"
#include "p2p/keys.h"
#include "talvocore/core/answered_peers.h"
#include "talvocore/core/event_feed.h"
#include "talvocore/core/peer_record.h"
#include "talvocore/core/peer_store.h"
#include "talvocore/core/relay_health.h"
#include "talvocore/core/task_group.h"
#include "talvocore/core/timings.h"

namespace lk::core {

// Protocol IDs and connection-manager tags of the node.
inline constexpr const char* kConnectivityProtocol = "/talvo-core/connectivity/1.0.0";
inline constexpr const char* kManualProtocol = "/talvo-core/manual/v1";
inline constexpr const char* kConnectionReportProtocol = "/talvo-core/connection-report/1.0.0";
inline constexpr const char* kAddressExchangeProtocol = "/address-exchange/1.0.1";
inline constexpr const char* kAddressExchangeProtocolV100 = "/address-exchange/1.0.0";
inline constexpr const char* kIdentificationProtocol = "/identification/1.0.0";
inline constexpr const char* kConfiguredNeighborTag = "talvo-configured-neighbor";
inline constexpr const char* kRelayTransportTag = "talvo-relay-transport";
inline constexpr const char* kRelayHolePunchTag = "talvo-relay-holepunch";

// Builds the started host from the node's key; the caller binds the host
// settings into it.
using NewHostFn = std::function<Result<p2p::HostPtr>(const ContextPtr&, const p2p::PrivateKey&)>;

struct NodeOptions {
  Timings timings{};
  Clock* clock = &realClock();
  // The peers that have answered, shared with the nodes before and after
  // this one; a node without one keeps its own.
  std::shared_ptr<AnsweredPeers> answered;
};

struct PeerStatus {
  std::string ID;
  bool Connected = false;
  std::string Transport;  // "direct QUIC", "relay" or "offline"
  std::string Remote;     // remote address of the deciding connection
};

// Stops a service; may be called any number of times, from any thread.
using StopFn = std::function<void()>;

struct RelayHolePunch;
struct ConnectionReporter;

class Node : public std::enable_shared_from_this<Node> {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const p2p::HostPtr Host;
  const std::shared_ptr<PeerStore> Peers;

  // Closes the host; the node's loops end with its context.
  Error Close();

  Result<PeerRecord> PairingInfo() const;
  Result<std::string> Code() const;
  Result<std::string> Pair(const ContextPtr& ctx, const std::string& code);
  Error Unpair(const std::string& peerID);
  Error Dial(const ContextPtr& ctx, const std::string& peerID);
  Result<p2p::StreamPtr> OpenPeerStream(const ContextPtr& ctx, const std::string& peerID,
                                        const p2p::ProtocolID& proto);
  std::vector<PeerStatus> Status() const;

  // Asks a connected paired peer for its record and keeps its addresses for
  // 10 minutes in the host's address book.
  Error RefreshPeerAddresses(const ContextPtr& ctx, const std::string& peerID);

  // Connects to the relay, reserves, and keeps the reservation renewed until
  // ctx ends.
  Error UseRelay(const ContextPtr& ctx, const std::string& relayAddr);
  RelayHealth RelayStatus(const std::string& relayAddr) const;
  // One reservation step with the given reserve operation.
  Error ensureRelayReservationWithReserve(const ContextPtr& ctx, const RelayPeer& relay, RelayReservationState& st,
                                          const std::string& relayAddr, const ReserveFn& reserve);
  void recordRelayHealth(const RelayReservationState& st, const Error& err);

  Result<StopFn> StartRelayHolePunch(const ContextPtr& ctx, const std::string& relayAddr,
                                     const std::string& identificationAddr);
  Result<StopFn> StartConnectionReporter(const ContextPtr& ctx, const std::string& relayAddr);
  void signalConnectionReporter();

  std::vector<std::string> relayAddresses() const;
  EventFeed& events() { return events_; }
  const Timings& timings() const { return timings_; }
  Clock& clock() const { return clock_; }
  const std::string& stateDir() const { return stateDir_; }
  const p2p::PeerID& selfID() const { return self_; }
  TaskGroup& tasks() { return tasks_; }
  // A context that ends when either the node or parent ends.
  ContextPtr boundTo(const ContextPtr& parent) const;

 private:
  friend Result<std::shared_ptr<Node>> NewNode(const ContextPtr&, const std::string&, std::vector<std::string>,
                                               const NewHostFn&, NodeOptions);
  Node(ContextPtr ctx, std::string stateDir, std::vector<std::string> extras, p2p::HostPtr host,
       std::shared_ptr<PeerStore> peers, NodeOptions opts);

  void trackAddresses(const PeerRecord& rec);
  void onPaired(const std::string& peerID);
  void onUnpaired(const p2p::PeerID& id);
  void protectConfiguredPeer(const p2p::PeerID& id, bool on);
  void clearPeerBackoff(const p2p::PeerID& id);
  void reconnect(const ContextPtr& ctx);
  void reconnectPass(const ContextPtr& ctx);
  // Whether the pass should dial a peer that is not connected now.
  bool reconnectDue(const std::string& peerID, MonoTime now);
  void reconnectFailed(const std::string& peerID, MonoTime now);
  void markAnswered(const std::string& peerID);
  void refreshAddressLoop(const ContextPtr& ctx);
  void handlePeerAddress(const p2p::StreamPtr& s);
  void handleStream(const p2p::StreamPtr& s);
  void registerHandlers(const std::weak_ptr<Node>& self);

  friend struct RelayHolePunch;
  friend struct ConnectionReporter;

  ContextPtr ctx_;  // the node's lifetime; cancelled by the destructor
  std::string stateDir_;
  p2p::PeerID self_;
  Timings timings_;
  Clock& clock_;
  EventFeed events_;

  mutable std::shared_mutex extrasMu_;
  std::vector<std::string> extras_;

  mutable std::shared_mutex relayMu_;
  std::vector<std::string> relayAddresses_;
  RelayHealth relayHealth_;

  std::mutex hpMu_;
  std::shared_ptr<RelayHolePunch> hp_;
  std::mutex crMu_;
  std::shared_ptr<ConnectionReporter> cr_;

  // Peers that have never answered, with their consecutive failed reconnect
  // dials and the time of the next one. A peer leaves the map for good once
  // it is seen connected (also through a relay), and joins answered_; Pair
  // gives a peer a fresh start. Guarded by silentMu_.
  struct SilentPeer {
    int failures = 0;
    MonoTime next{};
  };
  std::mutex silentMu_;
  std::map<std::string, SilentPeer> silent_;
  const std::shared_ptr<AnsweredPeers> answered_;  // its own lock; never taken with silentMu_

  TaskGroup tasks_;  // last member: joined before the fields above go
};

using NodePtr = std::shared_ptr<Node>;

// Identity, peer store, host (from newHost), protection of every stored peer,
// the two stream handlers, then the reconnect and refresh loops on ctx.
Result<NodePtr> NewNode(const ContextPtr& ctx, const std::string& stateDir, std::vector<std::string> extras,
                        const NewHostFn& newHost, NodeOptions opts = {});

}  // namespace lk::core
