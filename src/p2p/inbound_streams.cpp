/*
 * Carries each inbound raw stream through protocol negotiation without a thread of its own, then
 * hands it to a handler thread. add admits it into the waiting ledger and arms a readability
 * watch. The watch pushes the stream's id onto the ready queue, and a worker runs process on it.
 * process rewatches the stream, drops it, or, once a protocol is selected and any request it waits
 * for has arrived, admits it into the handler ledger and starts the handler. The busy flag keeps
 * each entry with one worker at a time, and deadlines_ lets workers reset streams whose wait ran
 * out.
 */
#include "p2p/inbound_streams.h"

#include "base/thread_start.h"

namespace lk::p2p {

InboundStreams::InboundStreams(Hooks hooks, Duration negotiationTimeout, SlotLimits handlerLimits)
    : hooks_(std::move(hooks)),
      negotiationTimeout_(negotiationTimeout),
      q_(std::make_shared<ReadyQueue>()),
      handlerSlots_(handlerLimits),
      // Handlers whose streams were taken back may still be winding down.
      handlers_(handlerLimits.total + handlerLimits.strangersTotal) {}

Error InboundStreams::start() {
  // A later call starts only the missing workers; a failure leaves the ones already started
  // running.
  while (workers_.size() < kNegotiators) {
    auto t = startThread([this] { work(); });
    if (!t.ok()) return wrapf("inbound streams", t.error());
    workers_.push_back(std::move(*t));
  }
  return {};
}

InboundStreams::~InboundStreams() { stop(); }

void InboundStreams::add(const HostConnPtr& c, RawStreamPtr raw) {
  auto e = std::make_shared<Entry>();
  e->conn = c;
  e->raw = std::move(raw);
  e->peer = c->RemotePeer();
  e->stranger = hooks_.isStranger(e->peer);
  e->responder = std::make_unique<mss::Responder>(
      [this](const std::string& p) { return hooks_.handlerFor(p).has_value(); });
  e->arrived = std::chrono::steady_clock::now();
  const MonoTime deadline = e->arrived + negotiationTimeout_;
  e->raw->SetWriteDeadline(deadline);
  RawStreamPtr victim;
  bool admitted = false;
  {
    std::lock_guard<std::mutex> l(q_->mu);
    e->id = ++nextID_;
    // Ids are taken under the lock so that they grow with time, as the ledger requires; once
    // stopping, nothing is admitted and the stream is reset.
    auto a = stopping_ ? SlotLedger::Admission{} : waitSlots_.admit(e->id, e->peer, "", e->stranger);
    if (a.evicted) {
      if (auto it = waiting_.find(a.evicted); it != waiting_.end()) victim = it->second->raw;
      forgetLocked(a.evicted);
    }
    if (a.ok) {
      waiting_[e->id] = e;
      setDeadlineLocked(*e, deadline);
      // busy stays set until watch arms the callback, so a deadline that passes in the meantime
      // only marks the entry expired.
      e->busy = true;
      admitted = true;
    }
  }
  if (victim) victim->Reset();
  if (!admitted) {
    e->raw->Reset();
    return;
  }
  watch(e);
}

void InboundStreams::setDeadlineLocked(Entry& e, MonoTime t) {
  deadlines_.erase({e.deadline, e.id});
  e.deadline = t;
  deadlines_.insert({t, e.id});
  q_->cv.notify_all();  // a sleeping worker may have to wake earlier
}

void InboundStreams::forgetLocked(std::uint64_t id) {
  auto it = waiting_.find(id);
  if (it != waiting_.end()) {
    deadlines_.erase({it->second->deadline, id});
    waiting_.erase(it);
  }
  waitSlots_.release(id);
}

void InboundStreams::work() {
  std::unique_lock<std::mutex> l(q_->mu);
  while (!stopping_) {
    std::vector<RawStreamPtr> expired;
    const MonoTime now = std::chrono::steady_clock::now();
    // Due deadlines: an entry that a worker holds is only marked expired, and that worker resets
    // it; the others are reset here after unlocking.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::uint64_t id = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      auto it = waiting_.find(id);
      if (it == waiting_.end()) continue;
      if (it->second->busy) {
        it->second->expired = true;  // its worker drops it
        continue;
      }
      expired.push_back(it->second->raw);
      forgetLocked(id);
    }
    EntryPtr next;
    while (!next && !q_->ids.empty()) {
      auto it = waiting_.find(q_->ids.front());
      q_->ids.pop_front();
      if (it != waiting_.end() && !it->second->busy) next = it->second;
    }
    if (next) next->busy = true;
    if (next || !expired.empty()) {
      l.unlock();
      for (auto& r : expired) r->Reset();
      if (next) process(next);
      l.lock();
      continue;
    }
    if (deadlines_.empty()) {
      q_->cv.wait(l);
    } else {
      // A copy: the wait reads its time again on waking, when the other
      // worker may have erased the entry.
      const MonoTime until = deadlines_.begin()->first;
      q_->cv.wait_until(l, until);
    }
  }
}

void InboundStreams::process(const EntryPtr& e) {
  std::uint8_t buf[4096];
  bool ended = false;
  // A bounded turn: a peer that keeps sending gets requeued by its watch.
  for (int turn = 0; turn < 16; ++turn) {
    // An error drops the stream, an empty result means no bytes now, and zero means the peer
    // half-closed.
    auto r = e->raw->TryRead(buf, sizeof buf);
    if (!r.ok()) return drop(e);
    if (!*r) break;
    if (**r == 0) {
      ended = true;
      break;
    }
    ByteView chunk(reinterpret_cast<const char*>(buf), **r);
    // No responder means the protocol was chosen and the handler waits for its request: these
    // first bytes complete it, so the stream goes to the handler.
    if (!e->responder) {
      e->pending.append(chunk);
      if (admit(e)) start(e);
      return;
    }
    Bytes out;
    auto step = e->responder->feed(chunk, &out);
    const bool selected = step.ok() && *step == mss::Responder::Step::Selected;
    if (selected) {
      mss::Selected& sel = e->responder->selected();
      auto h = hooks_.handlerFor(sel.protocol);
      if (!h) return drop(e);  // removed meanwhile
      e->protocol = std::move(sel.protocol);
      e->pending = std::move(sel.pending);
      e->handler = std::move(*h);
      e->responder.reset();
    }
    // A handler that starts at once is admitted before the protocol is
    // confirmed, so that a refused opener learns it from the negotiation.
    const bool now = selected && (!e->handler.waitsForRequest || !e->pending.empty());
    if (now && !admit(e)) return;
    if (!out.empty() && e->raw->Write(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())) {
      // After admission the stream holds a handler slot, not a waiting one, so that slot is the
      // one freed.
      if (now) return release(e->id, e->raw);
      return drop(e);
    }
    if (!step.ok()) return drop(e);
    if (now) return start(e);
    if (!selected) continue;
    std::lock_guard<std::mutex> l(q_->mu);
    // The deadline becomes the request wait counted from the stream's arrival; stop may already
    // have cleared the entry.
    if (waiting_.count(e->id)) setDeadlineLocked(*e, e->arrived + e->handler.requestWait);
  }
  if (ended) {
    // The end before a protocol was agreed is a failed negotiation; after,
    // the handler reads the end as its request.
    if (e->responder) return drop(e);
    if (admit(e)) start(e);
    return;
  }
  watch(e);
}

void InboundStreams::watch(const EntryPtr& e) {
  bool keep;
  {
    std::lock_guard<std::mutex> l(q_->mu);
    // The entry leaves when stop cleared it, when it was marked expired while busy, or when its
    // deadline passed while this worker held it.
    keep = waiting_.count(e->id) && !e->expired && e->deadline > std::chrono::steady_clock::now();
    if (!keep) forgetLocked(e->id);
    e->busy = false;
  }
  if (!keep) {
    e->raw->Reset();
    return;
  }
  std::weak_ptr<ReadyQueue> wq = q_;
  const std::uint64_t id = e->id;
  // The callback keeps only a weak pointer and the id, so it does nothing once this object is gone
  // or stopped.
  bool ok = e->raw->WatchReadable([wq, id] {
    if (auto q = wq.lock()) {
      std::lock_guard<std::mutex> l(q->mu);
      if (q->stopped) return;
      q->ids.push_back(id);
      q->cv.notify_one();
    }
  });
  // Every stream the host accepts can be watched.
  if (!ok) drop(e);
}

void InboundStreams::drop(const EntryPtr& e) {
  {
    std::lock_guard<std::mutex> l(q_->mu);
    forgetLocked(e->id);
  }
  e->raw->Reset();
}

bool InboundStreams::admit(const EntryPtr& e) {
  SlotLedger::Admission a;
  RawStreamPtr victim;
  {
    std::lock_guard<std::mutex> l(q_->mu);
    // A stream that expired or was cleared while busy gets no handler slot; its waiting slot is
    // released either way.
    const bool live = waiting_.count(e->id) && !e->expired;
    forgetLocked(e->id);
    if (live && !stopping_) a = handlerSlots_.admit(e->id, e->peer, e->protocol, e->stranger);
    // The ledger has already freed the evicted slot, so the evicted handler's own release later
    // finds nothing to undo.
    if (auto it = running_.find(a.evicted); a.evicted && it != running_.end()) {
      victim = it->second;
      running_.erase(it);
    }
    if (a.ok) running_[e->id] = e->raw;
  }
  // A stream taken back ends its handler's reads and writes: the thread
  // follows soon.
  if (victim) victim->Reset();
  if (!a.ok) e->raw->Reset();
  return a.ok;
}

void InboundStreams::release(std::uint64_t id, const RawStreamPtr& reset) {
  {
    std::lock_guard<std::mutex> l(q_->mu);
    handlerSlots_.release(id);
    running_.erase(id);
  }
  if (reset) reset->Reset();
}

void InboundStreams::start(const EntryPtr& e) {
  // The negotiation deadlines are cleared so the handler starts with none.
  e->raw->SetReadDeadline(MonoTime{});
  e->raw->SetWriteDeadline(MonoTime{});
  auto stream = std::make_shared<NegotiatedStream>(e->raw, e->conn, e->protocol, std::move(e->pending), e->arrived);
  const std::uint64_t id = e->id;
  Host::StreamHandler fn = std::move(e->handler.fn);
  // The slot is freed when the handler returns; when the pool refuses the task, the slot is freed
  // and the stream reset at once.
  if (!handlers_.spawn([this, fn, stream, id] {
        fn(stream);
        release(id, nullptr);
      }))
    release(id, e->raw);
}

void InboundStreams::stop() {
  std::vector<RawStreamPtr> left;
  {
    std::lock_guard<std::mutex> l(q_->mu);
    stopping_ = true;
    q_->stopped = true;
    for (auto& [id, e] : waiting_) left.push_back(e->raw);
    waiting_.clear();
    deadlines_.clear();
    q_->cv.notify_all();
  }
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  // Waiting streams are reset only after the workers have joined, outside the lock.
  for (auto& r : left) r->Reset();
  handlers_.close();
}

InboundStreams::Counts InboundStreams::counts() const {
  std::lock_guard<std::mutex> l(q_->mu);
  return Counts{waiting_.size(), running_.size()};
}

}  // namespace lk::p2p
