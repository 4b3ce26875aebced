#pragma once
// The node's record of its relay reservation, and the rules shared by the
// relay reservation, the direct-connection upgrade and the connection reports:
// what a relayed connection is, which relay connection counts, how the relay
// address is read, and how relay peers are protected.
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "p2p/host.h"

namespace lk::core {

class Node;

struct RelayHealth {
  bool Connected = false;          // "connected": filled only by RelayStatus
  bool ReservationActive = false;  // "reservation_active"
  WallTime ReservationExpires{};   // "reservation_expires"
  WallTime LastReservedAt{};       // "last_reserved_at"
  std::string LastError;           // "last_error"
  p2p::ConnPtr conn;               // the reservation's relay connection; not copied out
};

// A relay (or server) address split into its peer and transport addresses.
struct RelayPeer {
  p2p::PeerID id;
  std::vector<p2p::Multiaddr> addrs;
};

// Reads "<transport>/p2p/<relay-id>" with the relay's checks, in order:
// "invalid relay multiaddr: %w", "relay multiaddr needs /p2p/<relay-id>: %w",
// "relay cannot be self", "relay address must use QUIC v1".
Result<RelayPeer> parseRelayAddr(const p2p::PeerID& self, const std::string& text);

// Splits "<transport>/p2p/<id>" (the standard peer-address form).
Result<RelayPeer> splitP2PAddr(const p2p::Multiaddr& ma);

// A connection is relayed when the host marks it limited or its remote
// address has a p2p-circuit component. False for none.
bool isCircuitConn(const p2p::ConnPtr& c);
// True when one connection is open and not relayed.
bool directQUICConnected(const std::vector<p2p::ConnPtr>& conns);
// The open, direct connection opened last; on a tie the earlier in the list.
p2p::ConnPtr newestRelayConnection(const std::vector<p2p::ConnPtr>& conns);
// Protects each distinct non-empty peer under tag; the returned function
// removes exactly those protections. Nothing happens for an empty tag.
std::function<void()> protectRelayPeers(const p2p::HostPtr& host, const std::vector<p2p::PeerID>& ids,
                                        const std::string& tag);

// When to renew a reservation that expires g from now.
Duration renewalDelay(Duration g);

// The relay's reserve operation (a seam for tests of the reservation step).
using ReserveFn = std::function<Result<p2p::Reservation>(const ContextPtr&, const p2p::HostPtr&, const p2p::AddrInfo&)>;

// The reservation as one UseRelay call sees it; owned by that call's task.
struct RelayReservationState {
  p2p::ConnPtr conn;
  WallTime expires{};
  WallTime renewAt{};
  void reset() { *this = RelayReservationState{}; }
};

}  // namespace lk::core
