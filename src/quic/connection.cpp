/*
 * Thread-facing side of one QUIC connection. Stream, datagram and status calls take mu_, drive the
 * ConnectionEngine e_, then send inline, kick the endpoint loop, or sleep on a condition variable.
 * The engine's take-flags reach sleepers through NotifyLocked. appCv_ serves handshake, open,
 * accept and close; each blocked stream call has its own StreamWaiter; dgramCv_ serves datagrams;
 * read watches run once when their stream is ready. While a reader sleeps, the loop may feed its
 * sink directly (RunSinksLocked) and poll its reply source (PollRepliesLocked). Received packets
 * reach the engine in batches from rxq_.
 */
#include "quic/connection.h"

#include <algorithm>
#include <cstring>

#include "quic/context_wait.h"
#include "quic/endpoint.h"

namespace lk::quic {

// isClient_ and originalDcid_ read the engine before it moves into e_. rxq_ and tracer_ read
// through e_ afterwards, which works only because they are declared after e_.
Connection::Connection(std::shared_ptr<Endpoint> ep, std::unique_ptr<ConnectionEngine> engine)
    : ep_(std::move(ep)),
      isClient_(engine->IsClient()),
      originalDcid_(engine->OriginalDcid()),
      e_(std::move(engine)),
      rxq_(e_->Config().receiveQueueLimit),
      tracer_(e_->Tracer()) {
  remote_ = e_->RemoteAddr();
  if (auto hook = e_->Config().allowConnectionWindowIncrease) {
    // The hook captures this, so it must not run after this Connection is gone. It lets the
    // configuration decide each increase of the connection window.
    e_->SetWindowIncreaseHook([hook, this](std::uint64_t bytes) { return hook(*this, bytes); });
  }
}

Connection::~Connection() {
  // Batches handed to the sender but never sent still hold their buffers.
  for (auto& en : unsent_) en.buf->Release();
}

// The first caller becomes the sender: false means it sends for itself. While a send is under way,
// later batches go into unsent_ for that sender, and the call returns true.
bool Connection::HandOffLocked(TxBatch& tx) {
  std::lock_guard<std::mutex> ul(unsentMu_);
  if (!sending_) {
    sending_ = true;
    return false;
  }
  tx.MoveTo(unsent_);
  return true;
}

void Connection::KickLocked() {
  NotifyLocked();
  if (!e_->WantsWrite()) return;
  // The exchange means repeated kicks reach the endpoint only once until kicked_ is cleared.
  if (!kicked_.exchange(true)) ep_->Kick(shared_from_this());
}

void Connection::FlushLocked(std::unique_lock<std::mutex>& l) {
  NotifyLocked();
  if (!e_->WantsWrite()) return;
  // Once established, the calling thread sends for itself: waking the loop
  // for every write would cost two thread switches per request. Handshakes
  // and closing stay with the loop, which reports them.
  if (handshakeReported_ && !e_->CloseError() && ep_->SendInline(*this, l)) return;
  // Reached before the handshake is reported, while closing, or when SendInline declines.
  KickLocked();
}

void Connection::DrainReceivedLocked() {
  std::size_t n = rxq_.Take(rxBatch_);
  // Each packet's queue reference goes to the stream data the engine keeps of
  // it; those the engine did not keep are let go once per run of packets that
  // share a buffer (the segments of one coalesced read).
  packetBuffer* run = nullptr;
  int runRefs = 0;
  // Example: packets on buffers A, A, B, where the engine keeps only the second A packet. Run A is
  // unreferenced once when B starts, then B is unreferenced once at the end.
  for (std::size_t i = 0; i < n; i++) {
    RxQueue::Packet& p = rxBatch_[i];
    if (p.buf != run) {
      if (runRefs) run->Unref(runRefs);
      run = p.buf;
      runRefs = 0;
    }
    bool ref = true;
    e_->OnDatagram(p.Data(), p.len, p.from, p.time, p.ecn, p.buf, &ref, p.local);
    if (ref) runRefs++;
  }
  if (runRefs) run->Unref(runRefs);
}

void Connection::NotifyLocked() {
  // The app flag is taken first so both flags are consumed on every call; putting it inside the ||
  // would leave it set whenever a stream wakeup was pending.
  bool app = e_->TakeAppWakeup();
  if (e_->TakeStreamWakeup() || app) WakeStreamWaitersLocked();
  if (app) appCv_.notify_all();
  if (e_->TakeDatagramWakeup()) dgramCv_.notify_all();
}

void Connection::WakeStreamWaitersLocked(bool sinks) {
  for (StreamWaiter* w : streamWaiters_) {
    // With sinks false, sink waiters are skipped. Other waiters wake only when done, or when their
    // stream is ready in the direction they wait for.
    if (!sinks && w->sink) continue;
    if (w->done || (w->write ? e_->StreamWriteReady(w->id) : e_->StreamReadReady(w->id))) w->cv.notify_one();
  }
  if (!readWatches_.empty()) FireReadWatchesLocked();
}

void Connection::FireReadWatchesLocked() {
  // Each watch fires once and is removed; watches on streams that are not ready stay.
  for (auto it = readWatches_.begin(); it != readWatches_.end();) {
    if (!e_->StreamReadReady(it->first)) {
      ++it;
      continue;
    }
    // Watches do not call into the connection, so the map holds still.
    std::function<void()> f = std::move(it->second);
    it = readWatches_.erase(it);
    f();
  }
}

void Connection::RunSinksLocked(Time now) {
  // The counter lets the loop skip the scan when no sink waiters exist.
  if (!sinkWaiters_) return;
  for (StreamWaiter* w : streamWaiters_) {
    if (!w->sink || w->done || !e_->StreamReadReady(w->id)) continue;
    for (;;) {
      QuicError e;
      std::size_t k = e_->StreamRead(w->id, w->buf, w->n, now, &e);
      if (k) {
        // The sink returns how much it took. For example, with k=100 and took=60, the remaining 40
        // bytes move to the buffer's front and become the call's result (got=40).
        std::size_t took = (*w->sink)(w->buf, k);
        if (took && w->reply) {
          // From the moment of the sink: the round around it took a while.
          w->replyUntil = std::max(w->replyUntil, Now() + kReplyWindow);
          w->replyOpen = true;
          replyUntil_ = std::max(replyUntil_, w->replyUntil);
        }
        // When everything was taken, reading continues until the stream has no more data.
        if (took >= k) continue;
        std::memmove(w->buf, w->buf + took, k - took);
        w->got = k - took;
        w->done = true;
      } else if (e) {
        w->err = e;
        w->done = true;
      }
      break;
    }
    if (w->done) w->cv.notify_one();
  }
}

bool Connection::PollRepliesLocked(Time now) {
  // replyUntil_ is the latest open reply window across all waiters; it is zero when none is open.
  if (replyUntil_ == Time{}) return false;  // no window open since the last poll
  bool wrote = false;
  Time until{};
  for (StreamWaiter* w : streamWaiters_) {
    if (!w->replyOpen) continue;
    // A finished call or an expired window is reported by calling the source with a null buffer,
    // then the window is closed.
    if (w->done || w->replyUntil <= now) {
      w->replyOpen = false;
      (*w->reply)(nullptr, 0);
      continue;
    }
    // The request is bounded by both the buffer and the stream's send room. With no room, the
    // source is not asked.
    std::size_t room = std::min(w->n, e_->StreamSendRoom(w->id));
    std::size_t k = room ? (*w->reply)(w->buf, room) : 0;
    if (k) {
      // The room was asked for under this lock: the write takes all of it.
      QuicError e;
      e_->StreamWrite(w->id, w->buf, std::min(k, room), &e);
      // Each reply keeps the window open for kAnswerWindow more.
      w->replyUntil = now + kAnswerWindow;
      wrote = true;
    }
    until = std::max(until, w->replyUntil);
  }
  // If no window stayed open this stays zero, and the next poll returns at once.
  replyUntil_ = until;
  return wrote;
}

void Connection::WaitStream(std::unique_lock<std::mutex>& l, StreamWaiter& w, Time deadline) {
  // The waiter is listed only for the wait's duration so wake-ups can find it. Waits can end early
  // or spuriously, so every caller loops and re-checks.
  streamWaiters_.push_back(&w);
  if (w.sink) sinkWaiters_++;
  if (deadline == kNoDeadline) w.cv.wait(l);
  else w.cv.wait_until(l, deadline);
  streamWaiters_.erase(std::find(streamWaiters_.begin(), streamWaiters_.end(), &w));
  if (w.sink) sinkWaiters_--;
}

void Connection::CloseWithError(std::uint64_t code, const std::string& reason) {
  std::lock_guard<std::mutex> l(mu_);
  e_->CloseWithError(code, reason, Now());
  KickLocked();
}

QuicError Connection::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return e_->CloseError();
}

bool Connection::WaitClosed(Time deadline) {
  std::unique_lock<std::mutex> l(mu_);
  if (deadline == kNoDeadline) {
    // Without a deadline the wait ends only when the engine has finished.
    appCv_.wait(l, [&] { return e_->Finished(); });
    return true;
  }
  return appCv_.wait_until(l, deadline, [&] { return e_->Finished(); });
}

bool Connection::WaitHandshake(Time deadline, QuicError* err, const lk::ContextPtr& ctx) {
  ContextWake cw(ctx, mu_, appCv_);
  std::unique_lock<std::mutex> l(mu_);
  // The predicate also ends the wait once the context is done.
  auto ready = [&] { return e_->HandshakeComplete() || e_->CloseError() || cw.Done(); };
  bool ok = true;
  if (deadline == kNoDeadline) appCv_.wait(l, ready);
  else ok = appCv_.wait_until(l, deadline, ready);
  const QuicError& closeErr = e_->CloseError();
  // Success needs a completed handshake and no close error. Otherwise *err reports the close error
  // first, then the context's error, then a timeout.
  if (e_->HandshakeComplete() && !closeErr) return true;
  if (err) {
    if (closeErr) *err = closeErr;
    else if (cw.Done()) *err = cw.Error();
    else if (!ok) *err = QuicError::Make(QuicError::Kind::Timeout, "timeout: handshake did not complete");
  }
  return false;
}

std::string Connection::Alpn() const {
  std::lock_guard<std::mutex> l(mu_);
  return e_->Alpn();
}

std::vector<std::vector<std::uint8_t>> Connection::PeerCertificates() const {
  std::lock_guard<std::mutex> l(mu_);
  return e_->PeerCertificates();
}

TransportParams Connection::PeerParams() const {
  std::lock_guard<std::mutex> l(mu_);
  return e_->PeerParams();
}

sockaddr_storage Connection::RemoteAddr() const {
  std::lock_guard<std::mutex> l(mu_);
  return e_->RemoteAddr();
}

bool Connection::Migrated() const {
  std::lock_guard<std::mutex> l(mu_);
  return e_->Migrated();
}

Connection::Stats Connection::GetStats() const {
  std::lock_guard<std::mutex> l(mu_);
  return e_->GetStats();
}

// ---------------------------------------------------------------------------
// Streams

std::shared_ptr<Stream> Connection::MakeStream(std::uint64_t id) {
  return std::make_shared<Stream>(shared_from_this(), id);
}

std::shared_ptr<Stream> Connection::OpenStreamImpl(bool bidi, Time deadline, const lk::ContextPtr& ctx, QuicError* err) {
  ContextWake cw(ctx, mu_, appCv_);
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    std::uint64_t id;
    // A done context never opens a stream. WaitRound returning false ends the call with null and
    // an error.
    if (!cw.Done() && e_->OpenStream(bidi, &id)) return MakeStream(id);
    if (!WaitRound(cw, e_->CloseError(), appCv_, l, deadline, "timeout: no stream available", err)) return nullptr;
  }
}

std::shared_ptr<Stream> Connection::OpenStream(Time deadline, QuicError* err) { return OpenStreamImpl(true, deadline, nullptr, err); }
std::shared_ptr<Stream> Connection::OpenUniStream(Time deadline, QuicError* err) { return OpenStreamImpl(false, deadline, nullptr, err); }
std::shared_ptr<Stream> Connection::OpenStream(const lk::ContextPtr& ctx, QuicError* err) { return OpenStreamImpl(true, kNoDeadline, ctx, err); }
std::shared_ptr<Stream> Connection::OpenUniStream(const lk::ContextPtr& ctx, QuicError* err) { return OpenStreamImpl(false, kNoDeadline, ctx, err); }

std::shared_ptr<Stream> Connection::AcceptImpl(bool bidi, Time deadline, const lk::ContextPtr& ctx, QuicError* err) {
  ContextWake cw(ctx, mu_, appCv_);
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    std::uint64_t id;
    // Unlike opening, a stream already waiting is accepted even after the context is done.
    if (e_->AcceptStream(bidi, &id)) return MakeStream(id);
    if (!WaitRound(cw, e_->CloseError(), appCv_, l, deadline, "timeout: no incoming stream", err)) return nullptr;
  }
}

std::shared_ptr<Stream> Connection::AcceptStream(Time deadline, QuicError* err) { return AcceptImpl(true, deadline, nullptr, err); }
std::shared_ptr<Stream> Connection::AcceptUniStream(Time deadline, QuicError* err) { return AcceptImpl(false, deadline, nullptr, err); }
std::shared_ptr<Stream> Connection::AcceptStream(const lk::ContextPtr& ctx, QuicError* err) { return AcceptImpl(true, kNoDeadline, ctx, err); }
std::shared_ptr<Stream> Connection::AcceptUniStream(const lk::ContextPtr& ctx, QuicError* err) { return AcceptImpl(false, kNoDeadline, ctx, err); }

std::size_t Connection::StreamRead(std::uint64_t id, std::uint8_t* buf, std::size_t n, QuicError* err) {
  return StreamReadImpl(id, buf, n, nullptr, nullptr, err);
}

std::size_t Connection::StreamReadOrSink(std::uint64_t id, std::uint8_t* buf, std::size_t n, const ReadSink& sink,
                                         const ReplySource* reply, QuicError* err) {
  return StreamReadImpl(id, buf, n, &sink, reply, err);
}

std::size_t Connection::StreamReadImpl(std::uint64_t id, std::uint8_t* buf, std::size_t n, const ReadSink* sink,
                                       const ReplySource* reply, QuicError* err) {
  // One waiter for the whole call: a thread woken before its sink finished
  // (another thread's wake-up, data the loop then sank first) waits again
  // with the reply window it had, which the loop goes on serving and then
  // closes with the call without a buffer. A fresh waiter would lose an open
  // window untold, and its source would never hear that the asking stopped.
  StreamWaiter w(id, false);
  // The sink fields are set only for sink reads; a plain read leaves the waiter without a sink, so
  // the loop never reads for it.
  if (sink) {
    w.sink = sink;
    w.reply = reply;
    w.buf = buf;
    w.n = n;
  }
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    QuicError e;
    // Reads directly first. Data or an error ends the call, and the flush sends what the read
    // produced.
    std::size_t k = e_->StreamRead(id, buf, n, Now(), &e);
    if (k || e) {
      FlushLocked(l);
      if (e && err) *err = e;
      return k;
    }
    Time dl = e_->StreamReadDeadline(id);
    // The deadline is read again each round because StreamSetDeadline can change it while the call
    // waits.
    if (dl != kNoDeadline && Now() >= dl) {
      if (err) *err = QuicError::Make(QuicError::Kind::Timeout, "timeout: read deadline exceeded");
      return 0;
    }
    WaitStream(l, w, dl);
    // done is set only by RunSinksLocked: the loop already read for this call, and w.got holds the
    // leftover bytes.
    if (w.done) {
      if (w.err && err) *err = w.err;
      return w.got;
    }
  }
}

std::size_t Connection::StreamTryRead(std::uint64_t id, std::uint8_t* buf, std::size_t n, QuicError* err) {
  std::unique_lock<std::mutex> l(mu_);
  QuicError e;
  // Never waits: it returns 0 with no error when nothing is readable yet.
  std::size_t k = e_->StreamRead(id, buf, n, Now(), &e);
  if (k || e) FlushLocked(l);
  if (e && err) *err = e;
  return k;
}

void Connection::StreamWatchReadable(std::uint64_t id, std::function<void()> f) {
  std::lock_guard<std::mutex> l(mu_);
  // A stream already readable runs the callback at once, under mu_, and drops any older watch.
  // Otherwise the new watch replaces the stream's previous one, so each stream keeps at most one.
  if (e_->StreamReadReady(id)) {
    readWatches_.erase(id);
    f();
    return;
  }
  readWatches_[id] = std::move(f);
}

std::size_t Connection::StreamWrite(std::uint64_t id, const std::uint8_t* buf, std::size_t n, QuicError* err) {
  std::unique_lock<std::mutex> l(mu_);
  std::size_t done = 0;
  while (done < n) {
    QuicError e;
    // Each accepted chunk is flushed before the next, so data leaves while the rest waits for
    // room.
    std::size_t k = e_->StreamWrite(id, buf + done, n - done, &e);
    if (e) {
      if (err) *err = e;
      break;
    }
    if (k) {
      done += k;
      FlushLocked(l);
      continue;
    }
    Time dl = e_->StreamWriteDeadline(id);
    if (dl != kNoDeadline && Now() >= dl) {
      if (err) *err = QuicError::Make(QuicError::Kind::Timeout, "timeout: write deadline exceeded");
      break;
    }
    // A fresh waiter for each wait, woken when the stream becomes writable or its deadline
    // arrives.
    StreamWaiter w(id, true);
    WaitStream(l, w, dl);
  }
  // Returns the bytes accepted even when an error or timeout stopped the loop early.
  return done;
}

QuicError Connection::StreamCloseWrite(std::uint64_t id) {
  std::unique_lock<std::mutex> l(mu_);
  QuicError e = e_->StreamCloseWrite(id);
  FlushLocked(l);
  return e;
}

void Connection::StreamReset(std::uint64_t id, std::uint64_t code) {
  std::unique_lock<std::mutex> l(mu_);
  // The watch is dropped first so it can no longer fire for this stream.
  readWatches_.erase(id);
  e_->StreamReset(id, code);
  FlushLocked(l);
}

void Connection::StreamStopSending(std::uint64_t id, std::uint64_t code) {
  std::unique_lock<std::mutex> l(mu_);
  readWatches_.erase(id);
  e_->StreamStopSending(id, code, Now());
  FlushLocked(l);
}

void Connection::StreamSetDeadline(std::uint64_t id, Time rd, Time wd, bool setR, bool setW) {
  std::lock_guard<std::mutex> l(mu_);
  e_->StreamSetDeadline(id, rd, wd, setR, setW);
  NotifyLocked();
  // Blocked calls on the stream look at the new deadline.
  for (StreamWaiter* w : streamWaiters_)
    if (w->id == id) w->cv.notify_one();
}

// ---------------------------------------------------------------------------
// Datagrams

std::size_t Connection::MaxDatagramSize() const {
  std::lock_guard<std::mutex> l(mu_);
  return e_->MaxDatagramSize();
}

void Connection::AttachDatagramReader() {
  std::lock_guard<std::mutex> l(mu_);
  // The first reader turns keeping on. The last detach turns it off only when the configuration
  // says datagrams need a reader.
  if (datagramReaders_++ == 0) e_->KeepReceivedDatagrams(true);
}

void Connection::DetachDatagramReader() {
  std::lock_guard<std::mutex> l(mu_);
  if (datagramReaders_ == 0) return;
  if (--datagramReaders_ == 0 && e_->Config().datagramsNeedReader) e_->KeepReceivedDatagrams(false);
}

QuicError Connection::SendDatagram(const std::uint8_t* data, std::size_t len, Time deadline) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    bool full = false;
    // full means the queue had no room. The call then sleeps on dgramCv_, which NotifyLocked
    // signals on a datagram wakeup.
    QuicError e = e_->QueueDatagram(data, len, &full);
    if (e) return e;
    if (!full) {
      // Datagrams come in runs: the loop sends what queued up meanwhile in
      // one batch, while this thread goes back for the next.
      KickLocked();
      return {};
    }
    if (!WaitUntil(dgramCv_, l, deadline)) return QuicError::Make(QuicError::Kind::Timeout, "timeout: datagram queue full");
  }
}

QuicError Connection::SendDatagrams(const std::string_view* datagrams, std::size_t n, Time deadline,
                                    std::size_t* queued) {
  std::unique_lock<std::mutex> l(mu_);
  std::size_t i = 0;
  QuicError err;
  while (i < n) {
    bool full = false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(datagrams[i].data());
    err = e_->QueueDatagram(data, datagrams[i].size(), &full);
    if (err) break;
    if (!full) {
      i++;
      continue;
    }
    // Let the loop send what waits, then wait for room.
    KickLocked();
    if (!WaitUntil(dgramCv_, l, deadline)) {
      err = QuicError::Make(QuicError::Kind::Timeout, "timeout: datagram queue full");
      break;
    }
  }
  *queued = i;
  // *queued counts the datagrams accepted even when an error stopped the run; a flush happens only
  // if some were queued.
  if (i > 0) FlushLocked(l);
  return err;
}

std::vector<std::uint8_t> Connection::ReceiveDatagram(Time deadline, QuicError* err) {
  return ReceiveDatagramImpl(deadline, nullptr, err);
}

std::vector<std::uint8_t> Connection::ReceiveDatagram(const lk::ContextPtr& ctx, QuicError* err) {
  return ReceiveDatagramImpl(kNoDeadline, ctx, err);
}

template <typename Take>
bool Connection::WaitDatagrams(Time deadline, const lk::ContextPtr& ctx, QuicError* err, Take take) {
  {
    // A reader that keeps up finds some waiting: no need to hear of the context's end.
    std::lock_guard<std::mutex> l(mu_);
    // Fast path without ContextWake, under a lock of its own.
    if (e_->DatagramsEnabled() && take()) return true;
  }
  ContextWake cw(ctx, mu_, dgramCv_);
  std::unique_lock<std::mutex> l(mu_);
  // Checked again under the new lock, since support may have changed in between.
  if (!e_->DatagramsEnabled()) {
    if (err) *err = QuicError::Make(QuicError::Kind::Closed, "datagram support disabled");
    return false;
  }
  for (;;) {
    if (take()) return true;
    if (!WaitRound(cw, e_->CloseError(), dgramCv_, l, deadline, "timeout: no datagram", err)) return false;
  }
}

std::vector<std::uint8_t> Connection::ReceiveDatagramImpl(Time deadline, const lk::ContextPtr& ctx, QuicError* err) {
  std::vector<std::uint8_t> d;
  WaitDatagrams(deadline, ctx, err, [&] { return e_->TakeDatagram(&d); });
  return d;
}

std::size_t Connection::ReceiveDatagrams(const lk::ContextPtr& ctx, std::vector<std::vector<std::uint8_t>>* out,
                                         std::size_t max, QuicError* err) {
  std::size_t n = 0;
  // Asking for none returns at once without waiting.
  if (max == 0) return 0;
  WaitDatagrams(kNoDeadline, ctx, err, [&] {
    std::vector<std::uint8_t> d;
    // n is captured by reference, so rounds after a wait keep adding to the same count, up to max.
    while (n < max && e_->TakeDatagram(&d)) {
      out->push_back(std::move(d));
      n++;
    }
    return n > 0;
  });
  return n;
}

}  // namespace lk::quic
