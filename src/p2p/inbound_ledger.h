#pragma once
// Who holds how much of the host's inbound stream handling. Anyone can make
// a new identity and open streams, so what one peer may hold, and what all
// strangers (peers the connection manager does not protect: not paired, not
// our relay) may hold together, is bounded; protected peers can always take
// room back from strangers. When the strangers' share is full, a stranger
// that holds less than the biggest holder takes that holder's oldest slot:
// a phone or a new home server gets in while a few identities flood.
//
// Pure bookkeeping: no I/O, no clock, no lock (the owner locks). Slots are
// named by the caller's ids, which must grow with time (oldest = smallest).
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "p2p/peer_id.h"

namespace lk::p2p {

struct SlotLimits {
  std::size_t strangerPerPeer = 0;
  std::size_t strangerPerProtocol = 0;  // of one peer; 0: no such limit
  std::size_t strangersTotal = 0;
  std::size_t protectedPerPeer = 0;
  std::size_t total = 0;  // everyone
};

// Streams that are negotiating or waiting for their first request bytes.
// They hold no thread, only a little memory (QUIC already bounds the streams
// of one connection; these bound them across connections and identities).
inline constexpr SlotLimits kWaitingStreamLimits{
    /*strangerPerPeer=*/32, /*strangerPerProtocol=*/0, /*strangersTotal=*/512,
    /*protectedPerPeer=*/2048, /*total=*/8192};

// Running handlers, one thread each. A stranger's handler only starts once
// its first request bytes arrived. The link protocol holds a stream up to
// 90 s and the invite protocol 20 s, so a stranger gets a few of each; all
// strangers together get a small part of the pool, and no single protected
// peer can take the whole pool from the others.
inline constexpr SlotLimits kHandlerLimits{
    /*strangerPerPeer=*/8, /*strangerPerProtocol=*/4, /*strangersTotal=*/64,
    /*protectedPerPeer=*/512, /*total=*/1024};

class SlotLedger {
 public:
  explicit SlotLedger(const SlotLimits& limits) : lim_(limits) {}

  struct Admission {
    bool ok = false;
    // A slot taken back to make room (0: none): the caller ends its stream.
    std::uint64_t evicted = 0;
  };
  Admission admit(std::uint64_t id, const PeerID& peer, const std::string& protocol, bool stranger);
  void release(std::uint64_t id);

  std::size_t held(const PeerID& peer) const;
  std::size_t strangers() const { return strangers_; }
  std::size_t total() const { return slots_.size(); }

 private:
  struct Slot {
    PeerID peer;
    std::string protocol;
    bool stranger = false;
  };
  // The oldest slot of the stranger holding the most, when it holds more
  // than `than` (0: none).
  std::uint64_t biggestStrangerSlot(std::size_t than) const;

  SlotLimits lim_;
  std::map<std::uint64_t, Slot> slots_;
  std::map<PeerID, std::set<std::uint64_t>> byPeer_;
  std::map<std::pair<PeerID, std::string>, std::size_t> byProtocol_;
  std::size_t strangers_ = 0;
};

}  // namespace lk::p2p
