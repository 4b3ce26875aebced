/*
 * Implements a yamux stream multiplexer over one RawStream. Session owns the connection and a map
 * of weak stream pointers; its readLoop, started as a TaskGroup task by Start, decodes 12-byte
 * headers, answers pings, creates streams for the peer's SYN frames and hands data and window
 * frames to StreamImpl. Each StreamImpl keeps its receive buffer, flow-control windows and FIN/RST
 * state under its own mutex, with blocked readers and writers waiting on its condition variable.
 * Every outgoing frame goes through Session::writeFrame. A write error, GoAway or bad frame calls
 * fail, which closes the session and wakes every stream with the error.
 */
#include "p2p/yamux.h"

#include <cstring>

namespace lk::p2p::yamux {
namespace {

// Big-endian writers and reader for header fields; get32 needs at least four bytes from `at`.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
}
std::uint32_t get32(ByteView b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

const Error& errSessionClosed() {
  static const Error e = Error::Marker("yamux session closed");
  return e;
}

// A zero MonoTime means no deadline: wait until the predicate holds and report true; otherwise the
// result is the predicate at return, false meaning the deadline passed.
template <typename Pred>
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, MonoTime deadline, Pred p) {
  if (deadline == MonoTime{}) {
    cv.wait(l, p);
    return true;
  }
  return cv.wait_until(l, deadline, p);
}

}  // namespace

// Layout: version 0, type, 16-bit flags, 32-bit stream ID, 32-bit length, all big-endian, 12 bytes
// in all.
Bytes encodeHeader(const Header& h) {
  Bytes b;
  b.push_back(0);
  b.push_back(static_cast<char>(h.type));
  put16(b, h.flags);
  put32(b, h.streamID);
  put32(b, h.length);
  return b;
}

Result<Header> decodeHeader(ByteView in) {
  if (in.size() < kHeaderSize) return Error::New("yamux: short header");
  if (in[0] != 0) return Error::New("yamux: unsupported version " + std::to_string(static_cast<std::uint8_t>(in[0])));
  auto t = static_cast<std::uint8_t>(in[1]);
  // Only type values 0 through 3 are accepted and cast directly to Type.
  if (t > 3) return Error::New("yamux: unknown frame type " + std::to_string(t));
  Header h;
  h.type = static_cast<Type>(t);
  h.flags = static_cast<std::uint16_t>((static_cast<std::uint8_t>(in[2]) << 8) | static_cast<std::uint8_t>(in[3]));
  h.streamID = get32(in, 4);
  h.length = get32(in, 8);
  return h;
}

// ---- stream ----

StreamImpl::StreamImpl(std::shared_ptr<Session> s, std::uint32_t id) : s_(s), id_(id) {}
StreamImpl::~StreamImpl() {
  // A stream dropped before our side was closed is reset. One we half-closed
  // keeps its end: a reset would overtake the peer's reading of our data's end,
  // and whatever the peer still sends is dropped here without window updates.
  auto s = s_.lock();
  if (!s) return;
  // A set sessionErr_ means the session already failed, so no RST is attempted.
  if (!reset_ && !localFin_ && !sessionErr_) s->writeFrame(Header{Type::WindowUpdate, RST, id_, 0});
  s->dropStream(id_);
}

// A stream is done once reset or once both sides have sent FIN; readLoop then drops it from the
// session map.
bool StreamImpl::finished() {
  std::lock_guard<std::mutex> l(mu_);
  return reset_ || (localFin_ && remoteFin_);
}

bool StreamImpl::readableLocked() const {
  return recvPos_ < recv_.size() || remoteFin_ || reset_ || readClosed_ || static_cast<bool>(sessionErr_);
}

// Returns nullopt only when nothing is readable yet. Buffered data is served before any reset, FIN
// or session error is reported, so bytes already received are not lost to a later state change.
std::optional<Result<std::size_t>> StreamImpl::readNowLocked(std::uint8_t* buf, std::size_t len,
                                                             std::uint32_t* update) {
  if (recvPos_ < recv_.size()) {
    std::size_t n = std::min(len, recv_.size() - recvPos_);
    std::memcpy(buf, recv_.data() + recvPos_, n);
    recvPos_ += n;
    if (recvPos_ == recv_.size()) {
      recv_.clear();
      recvPos_ = 0;
    }
    consumed_ += static_cast<std::uint32_t>(n);
    // Window credit is batched: with an initial window W, reads totalling 0.55W cross W/2 and
    // yield one update of 0.55W. No credit is returned after the peer's FIN, since it sends no
    // more data.
    if (consumed_ >= kInitialWindow / 2 && !remoteFin_) {
      *update = consumed_;
      recvWindow_ += consumed_;
      consumed_ = 0;
    }
    return Result<std::size_t>(n);
  }
  if (reset_) return Result<std::size_t>(errStreamReset());
  if (remoteFin_ || readClosed_) return Result<std::size_t>(std::size_t{0});
  if (sessionErr_) return Result<std::size_t>(sessionErr_);
  return std::nullopt;
}

// A watch fires at most once: it is handed out only when the stream is readable, and removed as it
// is.
std::function<void()> StreamImpl::takeWatchLocked() {
  if (!watch_ || !readableLocked()) return nullptr;
  return std::exchange(watch_, nullptr);
}

void StreamImpl::sendUpdate(std::uint32_t update) {
  if (!update) return;
  if (auto s = s_.lock()) s->writeFrame(Header{Type::WindowUpdate, 0, id_, update});
}

Result<std::size_t> StreamImpl::Read(std::uint8_t* buf, std::size_t len) {
  std::uint32_t update = 0;
  std::optional<Result<std::size_t>> r;
  {
    std::unique_lock<std::mutex> l(mu_);
    // The wait's result is not used; readNowLocked returning nullopt afterwards means the deadline
    // passed.
    waitUntil(cv_, l, readDeadline_, [&] { return readableLocked(); });
    r = readNowLocked(buf, len, &update);
  }
  // The update is sent after mu_ is released, since writeFrame takes the session's locks and may
  // block on the connection.
  sendUpdate(update);
  if (!r) return errStreamDeadline();
  return std::move(*r);
}

// Never blocks: an empty optional means nothing is readable yet.
Result<std::optional<std::size_t>> StreamImpl::TryRead(std::uint8_t* buf, std::size_t len) {
  std::uint32_t update = 0;
  std::optional<Result<std::size_t>> r;
  {
    std::lock_guard<std::mutex> l(mu_);
    r = readNowLocked(buf, len, &update);
  }
  sendUpdate(update);
  if (!r) return std::optional<std::size_t>{};
  if (!r->ok()) return r->error();
  return std::optional<std::size_t>{**r};
}

// If the stream is already readable, f runs at once on the caller's thread; otherwise it runs
// later on the thread that makes it readable, outside the stream lock.
bool StreamImpl::WatchReadable(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> l(mu_);
    watch_ = std::move(f);
    f = takeWatchLocked();
  }
  if (f) f();
  return true;
}

Error StreamImpl::Write(const std::uint8_t* data, std::size_t len) {
  auto s = s_.lock();
  if (!s) return errSessionClosed();
  while (len > 0) {
    std::size_t n = 0;
    {
      std::unique_lock<std::mutex> l(mu_);
      bool ok = waitUntil(cv_, l, writeDeadline_,
                          [&] { return sendWindow_ > 0 || reset_ || localFin_ || static_cast<bool>(sessionErr_); });
      // Terminal states are checked before the wait's result, so they win even if they arrived as
      // the wait timed out.
      if (reset_) return errStreamReset();
      if (localFin_) return Error::New("write on a closed stream");
      if (sessionErr_) return sessionErr_;
      if (!ok) return errStreamDeadline();
      // Each frame is capped by the remaining data, the send window and kMaxFrameData; the window
      // is charged under the lock before sending, so concurrent writers cannot overdraw it.
      n = std::min<std::size_t>({len, sendWindow_, kMaxFrameData});
      sendWindow_ -= static_cast<std::uint32_t>(n);
    }
    if (Error e = s->writeFrame(Header{Type::Data, 0, id_, static_cast<std::uint32_t>(n)},
                                ByteView(reinterpret_cast<const char*>(data), n)))
      return e;
    data += n;
    len -= n;
  }
  return {};
}

Error StreamImpl::CloseWrite() {
  auto s = s_.lock();
  bool done;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Closing twice, or after a reset, does nothing; if the peer already sent FIN, the stream is
    // finished and leaves the session map here.
    if (localFin_ || reset_) return {};
    localFin_ = true;
    done = remoteFin_;
    cv_.notify_all();
  }
  if (!s) return errSessionClosed();
  Error e = s->writeFrame(Header{Type::WindowUpdate, FIN, id_, 0});
  if (done) s->dropStream(id_);
  return e;
}

// Buffered data is discarded; data that arrives later is dropped by onData but still counted as
// consumed.
void StreamImpl::CloseRead() {
  std::lock_guard<std::mutex> l(mu_);
  readClosed_ = true;
  recv_.clear();
  recvPos_ = 0;
  cv_.notify_all();
}

void StreamImpl::Reset() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (reset_) return;
    reset_ = true;
    // Clearing the watch means a reset by this side never triggers the readable callback.
    watch_ = nullptr;
    cv_.notify_all();
  }
  if (auto s = s_.lock()) {
    s->writeFrame(Header{Type::WindowUpdate, RST, id_, 0});
    s->dropStream(id_);
  }
}

void StreamImpl::SetReadDeadline(MonoTime t) {
  std::lock_guard<std::mutex> l(mu_);
  readDeadline_ = t;
  cv_.notify_all();
}

void StreamImpl::SetWriteDeadline(MonoTime t) {
  std::lock_guard<std::mutex> l(mu_);
  writeDeadline_ = t;
  cv_.notify_all();
}

Error StreamImpl::onData(ByteView data, std::uint16_t flags) {
  std::function<void()> watch;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A peer sending beyond the granted window is a protocol error; readLoop turns it into a
    // GoAway and ends the session.
    if (data.size() > recvWindow_) return Error::New("yamux: peer exceeded the receive window");
    recvWindow_ -= static_cast<std::uint32_t>(data.size());
    if (readClosed_ || reset_) {
      consumed_ += static_cast<std::uint32_t>(data.size());  // dropped, but the window is given back
    } else {
      recv_.append(data);
    }
    if (flags & FIN) remoteFin_ = true;
    if (flags & RST) reset_ = true;
    cv_.notify_all();
    watch = takeWatchLocked();
  }
  if (watch) watch();
  return {};
}

void StreamImpl::onWindow(std::uint32_t delta, std::uint16_t flags) {
  std::function<void()> watch;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::uint64_t w = std::uint64_t(sendWindow_) + delta;
    // Saturates instead of wrapping: a window of 0xFFFFFFF0 plus a delta of 0x20 gives 0xFFFFFFFF.
    sendWindow_ = w > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(w);
    if (flags & FIN) remoteFin_ = true;
    if (flags & RST) reset_ = true;
    cv_.notify_all();
    watch = takeWatchLocked();
  }
  if (watch) watch();
}

void StreamImpl::onReset() {
  std::function<void()> watch;
  {
    std::lock_guard<std::mutex> l(mu_);
    reset_ = true;
    cv_.notify_all();
    watch = takeWatchLocked();
  }
  if (watch) watch();
}

void StreamImpl::onSessionEnd(const Error& why) {
  std::function<void()> watch;
  {
    std::lock_guard<std::mutex> l(mu_);
    sessionErr_ = why;
    cv_.notify_all();
    watch = takeWatchLocked();
  }
  if (watch) watch();
}

// ---- session ----

Session::Session(RawStreamPtr conn, bool client) : conn_(std::move(conn)), client_(client), nextID_(client ? 1 : 2) {}

Session::~Session() = default;

Result<std::shared_ptr<Session>> Session::Start(RawStreamPtr conn, bool client, TaskGroup& tasks,
                                                std::function<void()> onEnd) {
  auto s = std::shared_ptr<Session>(new Session(std::move(conn), client));
  s->onEnd_ = std::move(onEnd);
  // The task holds the shared_ptr, keeping the session alive until readLoop returns; if the group
  // refuses the task, the connection is reset.
  if (!tasks.spawn([s] { s->readLoop(); })) {
    s->conn_->Reset();
    return Error::New("yamux: no room for another session");
  }
  return s;
}

Error Session::writeFrame(const Header& h, ByteView data) {
  Bytes f = encodeHeader(h);
  f.append(data);
  // wmu_ keeps whole frames from interleaving on the connection; once closed, only GoAway frames
  // still go out, and a write error fails the whole session.
  std::lock_guard<std::mutex> l(wmu_);
  {
    std::lock_guard<std::mutex> s(mu_);
    if (closed_ && h.type != Type::GoAway) return err_ ? err_ : errSessionClosed();
  }
  Error e = conn_->Write(reinterpret_cast<const std::uint8_t*>(f.data()), f.size());
  if (e) fail(wrapf("yamux write", e));
  return e;
}

void Session::dropStream(std::uint32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  streams_.erase(id);
}

void Session::fail(const Error& why) {
  std::vector<std::shared_ptr<StreamImpl>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Only the first error is recorded. Streams are gathered under mu_ and notified after it is
    // released, because onSessionEnd takes each stream's lock and may run a watch.
    if (closed_ && err_) return;
    closed_ = true;
    err_ = why;
    for (auto& [id, w] : streams_)
      if (auto s = w.lock()) all.push_back(s);
    for (auto& s : acceptQ_) all.push_back(s);
    streams_.clear();
    acceptQ_.clear();
    acceptCv_.notify_all();
  }
  for (auto& s : all) s->onSessionEnd(why);
  // Wake the reader if it waits on the underlying stream.
  conn_->SetReadDeadline(std::chrono::steady_clock::now());
  conn_->Reset();
}

void Session::Close() {
  // GoAway goes out before fail closes the session and resets the connection.
  writeFrame(Header{Type::GoAway, 0, 0, 0});
  fail(errSessionClosed());
}

bool Session::IsClosed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

Error Session::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

Result<RawStreamPtr> Session::Open(const ContextPtr& ctx) {
  std::shared_ptr<StreamImpl> st;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return err_ ? err_ : errSessionClosed();
    if (streams_.size() >= kMaxStreams) return Error::New("yamux: too many streams");
    // Client IDs are odd and server IDs even, stepping by 2 from the constructor's start; the SYN
    // rides on a zero-length window update.
    std::uint32_t id = nextID_;
    // Client IDs stop at 0xFFFFFFFD and server IDs at 0xFFFFFFFC; the next ID after either exceeds
    // this limit, so nextID_ += 2 never wraps.
    if (id > 0xfffffffdu) return Error::New("yamux: stream IDs exhausted");
    nextID_ += 2;
    st = std::make_shared<StreamImpl>(shared_from_this(), id);
    streams_[id] = st;
  }
  if (Error e = writeFrame(Header{Type::WindowUpdate, SYN, st->ID(), 0})) return e;
  return RawStreamPtr(st);
}

Result<RawStreamPtr> Session::Accept(const ContextPtr& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    // Queued streams are still handed out after the session closed.
    if (!acceptQ_.empty()) {
      auto s = acceptQ_.front();
      acceptQ_.pop_front();
      return RawStreamPtr(s);
    }
    if (closed_) return err_ ? err_ : errSessionClosed();
    if (ctx && ctx->done()) return ctx->err();
    // The 50 ms timed wait lets a cancelled context be noticed without any notification.
    acceptCv_.wait_for(l, std::chrono::milliseconds(50));
  }
}

void Session::readLoop() {
  BufferedReader r([c = conn_.get()](std::uint8_t* b, std::size_t n) { return c->Read(b, n); });
  Error why;
  for (;;) {
    auto hb = r.readExact(kHeaderSize);
    if (!hb.ok()) {
      why = hb.error().Is(errUnexpectedEOF()) ? Error::New("yamux: connection ended") : wrapf("yamux read", hb.error());
      break;
    }
    auto h = decodeHeader(*hb);
    if (!h.ok()) {
      why = h.error();
      writeFrame(Header{Type::GoAway, 0, 0, 1});
      break;
    }
    if (h->type == Type::Ping) {
      // Only a ping carrying SYN is answered, echoing its length with ACK; replies to our pings
      // are ignored.
      if (h->flags & SYN) writeFrame(Header{Type::Ping, ACK, 0, h->length});
      continue;
    }
    if (h->type == Type::GoAway) {
      why = Error::New("yamux: peer went away (code " + std::to_string(h->length) + ")");
      break;
    }
    if (h->streamID == 0) {
      why = Error::New("yamux: stream frame on stream 0");
      writeFrame(Header{Type::GoAway, 0, 0, 1});
      break;
    }
    Bytes data;
    if (h->type == Type::Data) {
      // A data frame longer than the whole initial window is rejected before its body is read,
      // bounding the allocation.
      if (h->length > kInitialWindow) {
        why = Error::New("yamux: data frame larger than the window");
        writeFrame(Header{Type::GoAway, 0, 0, 1});
        break;
      }
      auto d = r.readExact(h->length);
      if (!d.ok()) {
        why = wrapf("yamux read", d.error());
        break;
      }
      data = std::move(*d);
    }
    std::shared_ptr<StreamImpl> st;
    bool refuse = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = streams_.find(h->streamID);
      if (it != streams_.end()) {
        st = it->second.lock();
      } else if (h->flags & SYN) {
        // Our own IDs have our parity, so a peer's must have the other: as client, ID 4 is theirs
        // and ID 3 is not.
        bool theirs = (h->streamID % 2 == 1) != client_;
        if (!theirs) {
          why = Error::New("yamux: peer opened a stream with our parity");
        } else if (streams_.size() >= kMaxStreams || acceptQ_.size() >= kMaxPendingAccept) {
          refuse = true;
        } else {
          st = std::make_shared<StreamImpl>(shared_from_this(), h->streamID);
          streams_[h->streamID] = st;
          acceptQ_.push_back(st);
          acceptCv_.notify_all();
        }
      }
    }
    if (why) {
      writeFrame(Header{Type::GoAway, 0, 0, 1});
      break;
    }
    if (refuse) {
      writeFrame(Header{Type::WindowUpdate, RST, h->streamID, 0});
      continue;
    }
    if (!st) continue;  // a stream we already dropped
    // Acknowledges the peer's SYN before delivering the frame to the stream.
    if (h->flags & SYN) writeFrame(Header{Type::WindowUpdate, ACK, h->streamID, 0});
    if (h->type == Type::Data) {
      if (Error e = st->onData(data, h->flags)) {
        why = e;
        writeFrame(Header{Type::GoAway, 0, 0, 1});
        break;
      }
    } else {
      st->onWindow(h->length, h->flags);
    }
    // Finished streams leave the map, so they stop counting against kMaxStreams.
    if (st->finished()) dropStream(h->streamID);
  }
  // However the loop ended, the session fails with the reason and onEnd_ runs last.
  fail(why ? why : errSessionClosed());
  if (onEnd_) onEnd_();
}

}  // namespace lk::p2p::yamux
