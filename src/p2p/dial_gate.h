#pragma once
// One dial at a time per peer: a dial that finds another under way to the
// same peer waits for it (which may well connect the peer) rather than race
// it, but only as long as its own context allows; a waiter whose context ends
// gets the context's error at once. Entries exist only while a dial holds
// them, so the table stays as small as the number of dials in flight.
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "p2p/peer_id.h"

namespace lk::p2p {

class DialGate {
 public:
  // Lets the peer's next waiting dial in when it goes.
  class Pass {
   public:
    Pass() = default;
    Pass(DialGate* g, PeerID p) : g_(g), p_(std::move(p)) {}
    Pass(Pass&& o) noexcept : g_(std::exchange(o.g_, nullptr)), p_(std::move(o.p_)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    DialGate* g_ = nullptr;
    PeerID p_;
  };

  // Waits until no other dial to p is under way or ctx ends (its error).
  Result<Pass> Enter(const ContextPtr& ctx, const PeerID& p);

 private:
  void leave(const PeerID& p);

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<PeerID> busy_;
};

}  // namespace lk::p2p
