#pragma once
// Which pairings the joins in flight made themselves. Presenting an invite
// pairs this node with the server; a join that then ends without a server
// record takes that pairing back, or the node would keep dialling the code's
// addresses with nothing in the list to remove it by. A peer that was paired
// before the join stays paired.
//
// Several joins of the same server may run at once (the page and a phone):
// the last one to leave decides, and the pairing counts as made by the joins
// when any of them found the peer unpaired. While the last one takes the
// pairing back its slot stays, so that a join starting meanwhile also counts
// the pairing as made by joins.
//
// Threading: every method may be called from any thread; one mutex guards the
// table and is never held while the caller calls out.
#include <map>
#include <mutex>
#include <string>

namespace lk::connect {

class JoinPairings {
 public:
  // A join of the peer begins (before it looks at the pairing).
  void enter(const std::string& peerID);
  // The join found the peer unpaired before presenting its invite.
  void madeByJoin(const std::string& peerID);
  // A pass paired the peer for a record that was removed meanwhile. True when
  // joins of it are in flight: the pairing counts as theirs, and the last one
  // to leave keeps it (a record names the peer) or takes it back. False: the
  // caller takes it back.
  bool handOver(const std::string& peerID);
  // The join ends. True when it is the last one and a join made the pairing:
  // the caller then decides whether to take it back and calls taken() after.
  // False: nothing to do, the join is gone from the table.
  bool leave(const std::string& peerID);
  // Ends the join whose leave() gave true.
  void taken(const std::string& peerID);

 private:
  struct Slot {
    int joins = 0;
    bool made = false;
  };
  std::mutex mu_;
  std::map<std::string, Slot, std::less<>> slots_;
};

}  // namespace lk::connect
