#pragma once
// Inbound streams from their arrival to their handler. A stream that has
// sent nothing holds no thread: it is negotiated as its bytes arrive (a
// readiness watch queues it for a small fixed set of negotiating threads,
// which read what is there without waiting), and a protocol whose opener
// speaks first gets its handler thread only once the first request bytes
// (or the stream's end) arrived. What one peer, and all strangers together,
// may hold at either stage is bounded by the ledgers (see inbound_ledger.h);
// a stream beyond them is reset.
//
// Threads: kNegotiators workers, started by start(), owned here and joined
// by stop(); handler threads on a bounded group, waited for by stop(). A
// handler thread the system refuses resets its stream. Watches only queue an
// id, so they never block the connection thread that calls them. Never
// holds its lock while calling a stream or a hook.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "p2p/inbound_ledger.h"
#include "p2p/multistream.h"
#include "p2p/raw_stream.h"
#include "p2p/task_group.h"

namespace lk::p2p {

class InboundStreams {
 public:
  // Negotiation is short work on bytes already there; two threads keep one
  // slow write (a relayed stream behind a busy relay) from holding up all.
  static constexpr std::size_t kNegotiators = 2;

  struct Handler {
    Host::StreamHandler fn;
    // The opener speaks first: start the handler only once bytes arrived,
    // waiting up to requestWait after the stream's arrival.
    bool waitsForRequest = false;
    Duration requestWait{};
  };
  struct Hooks {
    // The handler of a protocol, if one is set. Called without our lock.
    std::function<std::optional<Handler>(const ProtocolID&)> handlerFor;
    // Peers the host does not protect (not paired, not its relay).
    std::function<bool(const PeerID&)> isStranger;
  };

  InboundStreams(Hooks hooks, Duration negotiationTimeout, SlotLimits handlerLimits);
  ~InboundStreams();
  InboundStreams(const InboundStreams&) = delete;
  InboundStreams& operator=(const InboundStreams&) = delete;

  // Starts the negotiating threads; the error when the system refuses one
  // (stop() then ends those that started).
  [[nodiscard]] Error start();
  // Takes a stream the peer opened on c; returns at once.
  void add(const HostConnPtr& c, RawStreamPtr raw);
  // Resets the waiting streams, joins the workers and waits for running
  // handlers. Later streams are reset. Not from a handler.
  void stop();

  struct Counts {
    std::size_t waiting = 0;
    std::size_t handlers = 0;
  };
  Counts counts() const;

 private:
  struct Entry {
    std::uint64_t id = 0;
    HostConnPtr conn;
    RawStreamPtr raw;
    PeerID peer;
    bool stranger = false;
    std::unique_ptr<mss::Responder> responder;  // null once a protocol is agreed
    ProtocolID protocol;
    Handler handler;
    Bytes pending;  // the request's first bytes
    MonoTime arrived{};
    MonoTime deadline{};
    bool busy = false;     // a worker has it
    bool expired = false;  // its deadline passed while a worker had it
  };
  using EntryPtr = std::shared_ptr<Entry>;
  // What watches touch: they may outlive this object.
  struct ReadyQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::uint64_t> ids;
    bool stopped = false;
  };

  void work();
  // Reads what arrived and moves the entry on: to its handler, back to
  // waiting, or out.
  void process(const EntryPtr& e);
  void watch(const EntryPtr& e);
  // Moves a waiting entry to a handler slot; false (its stream reset) when
  // the ledger refuses it.
  bool admit(const EntryPtr& e);
  // Runs the admitted entry's handler on a thread of its own.
  void start(const EntryPtr& e);
  // Gives a handler slot back, resetting `reset` when given.
  void release(std::uint64_t id, const RawStreamPtr& reset);
  void drop(const EntryPtr& e);
  // Forgets a waiting entry (the caller resets its stream). With q_->mu held.
  void forgetLocked(std::uint64_t id);
  void setDeadlineLocked(Entry& e, MonoTime t);

  const Hooks hooks_;
  const Duration negotiationTimeout_;
  // Its lock guards everything below as well.
  std::shared_ptr<ReadyQueue> q_;
  std::map<std::uint64_t, EntryPtr> waiting_;
  std::set<std::pair<MonoTime, std::uint64_t>> deadlines_;
  std::map<std::uint64_t, RawStreamPtr> running_;
  SlotLedger waitSlots_{kWaitingStreamLimits};
  SlotLedger handlerSlots_;
  std::uint64_t nextID_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  TaskGroup handlers_;
};

}  // namespace lk::p2p
