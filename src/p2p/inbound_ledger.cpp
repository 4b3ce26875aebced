/*
 * Slot bookkeeping keyed by the caller's ids. admit checks per-peer, per-protocol and total limits
 * and may take back one stranger slot; release undoes each count admit added. The three indexes
 * (by id, by peer, by peer and protocol) and the stranger count stay in step only while every slot
 * leaves through release.
 */
#include "p2p/inbound_ledger.h"

namespace lk::p2p {

std::size_t SlotLedger::held(const PeerID& peer) const {
  auto it = byPeer_.find(peer);
  return it == byPeer_.end() ? 0 : it->second.size();
}

std::uint64_t SlotLedger::biggestStrangerSlot(std::size_t than) const {
  std::uint64_t victim = 0;
  std::size_t most = than;
  for (const auto& [peer, ids] : byPeer_) {
    if (ids.size() <= most) continue;
    std::size_t n = 0;
    std::uint64_t oldest = 0;
    for (std::uint64_t id : ids) {
      if (!slots_.at(id).stranger) continue;
      // A std::set iterates in ascending order, so the first stranger id seen is this peer's
      // oldest stranger slot.
      if (!oldest) oldest = id;
      ++n;
    }
    if (n > most) {
      most = n;
      victim = oldest;
    }
  }
  return victim;
}

SlotLedger::Admission SlotLedger::admit(std::uint64_t id, const PeerID& peer, const std::string& protocol,
                                        bool stranger) {
  Admission a;
  const std::size_t mine = held(peer);
  if (stranger) {
    if (mine >= lim_.strangerPerPeer) return a;
    if (lim_.strangerPerProtocol) {
      auto it = byProtocol_.find({peer, protocol});
      if (it != byProtocol_.end() && it->second >= lim_.strangerPerProtocol) return a;
    }
    if (strangers_ >= lim_.strangersTotal || slots_.size() >= lim_.total) {
      // Only from a stranger that would still hold more than this one.
      a.evicted = biggestStrangerSlot(mine + 1);
      if (!a.evicted) return a;
    }
  } else {
    if (mine >= lim_.protectedPerPeer) return a;
    if (slots_.size() >= lim_.total) {
      // A protected peer can take a slot from the biggest stranger even when that stranger holds
      // only one.
      a.evicted = biggestStrangerSlot(0);
      if (!a.evicted) return a;
    }
  }
  if (a.evicted) release(a.evicted);
  slots_[id] = Slot{peer, protocol, stranger};
  byPeer_[peer].insert(id);
  ++byProtocol_[{peer, protocol}];
  if (stranger) ++strangers_;
  a.ok = true;
  return a;
}

void SlotLedger::release(std::uint64_t id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  const Slot& s = it->second;
  auto p = byPeer_.find(s.peer);
  p->second.erase(id);
  if (p->second.empty()) byPeer_.erase(p);
  auto q = byProtocol_.find({s.peer, s.protocol});
  if (--q->second == 0) byProtocol_.erase(q);
  if (s.stranger) --strangers_;
  slots_.erase(it);
}

}  // namespace lk::p2p
