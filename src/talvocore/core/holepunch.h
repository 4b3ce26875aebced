#pragma once
// The direct-connection upgrade service and its record: it watches paired
// peers, publishes this node's direct candidates and its relayed-only peers
// to the relay, takes the relay's pushes of their candidates, and dials them
// directly as the dialing side of a simultaneous connect.
//
// The record is shared: the node holds it while the service runs, its loop
// and dial tasks hold it while they run, stream handlers reach it weakly.
// `mu` guards the maps and times and is never held across host calls.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wake_signal.h"
#include "p2p/host.h"
#include "talvocore/core/relay_health.h"

namespace lk::core {

class Node;

// IPv4 global unicast QUIC address with a UDP port, not through a relay.
bool isDirectQUICCandidate(const p2p::Multiaddr& ma);
// Publicly routable, by the IANA special-purpose address registries (IPv4,
// IPv6) and the special-use domain names.
bool isPublicAddr(const p2p::Multiaddr& ma);

struct RelayHolePunch : std::enable_shared_from_this<RelayHolePunch> {
  Node* node = nullptr;             // valid while the node's tasks run (it joins them)
  std::weak_ptr<Node> nodeRef;      // for stop calls from outside the node
  ContextPtr ctx;
  RelayPeer relay;
  std::string identification;
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
  p2p::Network::NotifierID notifier = 0;
  std::function<void()> unprotect;

  std::mutex mu;
  std::map<p2p::PeerID, bool> inFlight;
  std::map<p2p::PeerID, MonoTime> lastAttempt;
  std::map<p2p::PeerID, std::string> lastFailure;
  std::string lastPublic;
  MonoTime publicUpdated{};
  bool published = false;
  MonoTime lastPublish{};
  std::map<p2p::PeerID, MonoTime> peerRelaySince;
  std::map<p2p::PeerID, bool> wasDirect;
  std::map<p2p::PeerID, std::string> lastCandidates;
  std::map<p2p::PeerID, std::set<std::string>> relayLearned;

  std::once_flag stopOnce;

  void signal() { wake->send(); }
  bool stopped() const { return ctx->done(); }
  void event(std::string line);
  // Runs the stop body once; n may be null when the node is gone.
  void stop(Node* n);

  // One pass of the service loop.
  void publishAndPunch();
  void observePeerState(const p2p::PeerID& peer, bool direct, bool relayed);
  void scheduleDirectDial(const p2p::PeerID& peer);
  void tryDirectDial(const p2p::PeerID& peer);
  bool isPaired(const p2p::PeerID& peer) const;

  // Relay address exchange.
  Result<p2p::Multiaddr> identifyPublicEndpoint(const ContextPtr& ctx);
  void publish(const std::set<std::string>& neighbours);
  void handleRelayAddressUpdate(const p2p::StreamPtr& s);
  void updateRelayCandidates(const p2p::PeerID& peer, const std::vector<p2p::Multiaddr>& addrs);

  // The peer's address-book addresses that are direct candidates, each once.
  std::vector<p2p::Multiaddr> candidatesOf(const p2p::PeerID& peer) const;
};

}  // namespace lk::core
