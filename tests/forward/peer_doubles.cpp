/*
 * In-memory doubles for peer-to-peer hosts: MemStream joins two ends over a pair of bounded Pipes,
 * FakeConn pairs two connection ends that hand datagrams to each other, and FakeNode and FakeNet
 * form a shared network. FakeNode::OpenPeerStream looks up the remote node in FakeNet, fetches or
 * creates the connection pair for the two nodes, builds a MemStream pair and runs the remote
 * handler on the network's TaskGroup. Every Pipe and FakeConn guards its state with its own mutex
 * and wakes waiters through its condition variable. FakeNet's destructor waits for all spawned
 * handlers.
 */
#include "forward/peer_doubles.h"

#include <algorithm>
#include <cstring>

#include "p2p/keys.h"

namespace lk::forward::test {

p2p::PeerID newPeerID() {
  // The peer ID comes from the public key of a fresh Ed25519 key pair, so each call yields a
  // different ID.
  auto k = p2p::generateEd25519();
  return p2p::PeerID::fromPublicKey(k->publicKey());
}

// One direction of a stream: bytes in flight with the writer's end and the
// reader's close, bounded so that a slow reader holds the writer back.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  bool eof = false;           // the writer half-closed
  bool readerClosed = false;  // the reader stopped reading
  bool reset = false;
  static constexpr std::size_t kCap = 1 << 20;
};

namespace {

std::int64_t toNanos(MonoTime t) {
  // A default MonoTime maps to 0, which the stream reads as "no deadline".
  return t == MonoTime{} ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Waits on the pipe until pred or the deadline; false on deadline.
template <typename Pred>
bool waitPipe(Pipe& p, std::unique_lock<std::mutex>& lock, const std::atomic<std::int64_t>& deadline, Pred pred) {
  // Waits are capped at 50 ms so that a deadline set or cleared by another thread is re-read
  // promptly. For example, a deadline 120 ms away is waited out as 50, 50 and 20 ms.
  for (;;) {
    if (pred()) return true;
    std::int64_t d = deadline.load();
    if (d == 0) {
      p.cv.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    MonoTime until{std::chrono::nanoseconds(d)};
    // Once the deadline has passed, the predicate is checked one last time, so a condition that
    // became true just at the deadline still counts as ready.
    if (std::chrono::steady_clock::now() >= until) return pred();
    p.cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

}  // namespace

MemStream::MemStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, p2p::ConnPtr conn, p2p::ProtocolID proto)
    : in_(std::move(in)), out_(std::move(out)), conn_(std::move(conn)), proto_(std::move(proto)) {}

std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> MemStream::pair(p2p::ConnPtr a, p2p::ConnPtr b,
                                                                                p2p::ProtocolID proto) {
  // Each end reads from one pipe and writes to the other. The first end reads ba and writes ab,
  // and the second end does the opposite, so bytes written by one end are read by the other.
  auto ab = std::make_shared<Pipe>();
  auto ba = std::make_shared<Pipe>();
  return {std::make_shared<MemStream>(ba, ab, std::move(a), proto), std::make_shared<MemStream>(ab, ba, std::move(b), proto)};
}

Result<std::size_t> MemStream::Read(std::uint8_t* buf, std::size_t len) {
  std::unique_lock<std::mutex> lock(in_->mu);
  // The checks below are ordered: reset, then a local Close, then the deadline. A reset therefore
  // reports an error even when data is buffered.
  bool ready = waitPipe(*in_, lock, readDeadline_,
                        [&] { return in_->reset || in_->readerClosed || !in_->buf.empty() || in_->eof; });
  if (in_->reset) return Error::New("stream reset");
  if (in_->readerClosed) return Error::New("read on closed stream");
  if (!ready) return Error::New("deadline exceeded");
  // Reached only after the writer half-closed and the buffer drained, so it returns 0 as the end
  // of input.
  if (in_->buf.empty()) return std::size_t{0};
  std::size_t n = std::min(len, in_->buf.size());
  std::memcpy(buf, in_->buf.data(), n);
  in_->buf.erase(0, n);
  // Wakes a writer that is blocked because the pipe was at kCap.
  in_->cv.notify_all();
  return n;
}

Error MemStream::Write(const std::uint8_t* data, std::size_t len) {
  std::size_t done = 0;
  std::unique_lock<std::mutex> lock(out_->mu);
  // Large writes go in pieces of at most kCap (1 MiB) minus the bytes already buffered. A 4 MiB
  // write therefore needs at least four drains by the reader. Pieces appended before an error stay
  // in the pipe.
  while (done < len) {
    bool ready = waitPipe(*out_, lock, writeDeadline_, [&] {
      return out_->reset || out_->eof || out_->readerClosed || out_->buf.size() < Pipe::kCap;
    });
    if (out_->reset) return Error::New("stream reset");
    // eof on the out pipe means this end already called CloseWrite. readerClosed means the other
    // end called Close.
    if (out_->eof) return Error::New("write on closed stream");
    if (out_->readerClosed) return Error::New("stream closed by peer");
    if (!ready) return Error::New("deadline exceeded");
    std::size_t n = std::min(len - done, Pipe::kCap - out_->buf.size());
    out_->buf.append(reinterpret_cast<const char*>(data) + done, n);
    done += n;
    out_->cv.notify_all();
  }
  return {};
}

Error MemStream::CloseWrite() {
  std::lock_guard<std::mutex> lock(out_->mu);
  out_->eof = true;
  out_->cv.notify_all();
  return {};
}

Error MemStream::Close() {
  // Close half-closes the write side and also marks the in pipe so that local reads fail. The
  // other end's writes then fail with "stream closed by peer".
  CloseWrite();
  std::lock_guard<std::mutex> lock(in_->mu);
  in_->readerClosed = true;
  in_->cv.notify_all();
  return {};
}

void MemStream::Reset() {
  // Both pipes are marked, so reads and writes on both ends fail.
  for (auto* p : {in_.get(), out_.get()}) {
    std::lock_guard<std::mutex> lock(p->mu);
    p->reset = true;
    p->cv.notify_all();
  }
}

bool MemStream::wasReset() const {
  // The in pipe is the other end's out pipe, and Reset marks both pipes, so this reports a reset
  // made by either end.
  std::lock_guard<std::mutex> lock(in_->mu);
  return in_->reset;
}

Error MemStream::SetDeadline(MonoTime t) {
  // SetReadDeadline always returns success, so only the write result is passed on.
  SetReadDeadline(t);
  return SetWriteDeadline(t);
}

Error MemStream::SetReadDeadline(MonoTime t) {
  readDeadline_ = toNanos(t);
  std::lock_guard<std::mutex> lock(in_->mu);
  // Wakes a reader that is already waiting so it re-reads the new deadline.
  in_->cv.notify_all();
  return {};
}

Error MemStream::SetWriteDeadline(MonoTime t) {
  writeDeadline_ = toNanos(t);
  std::lock_guard<std::mutex> lock(out_->mu);
  out_->cv.notify_all();
  return {};
}

// --- FakeConn ---

namespace {
// Shared across all connections, so every FakeConn ID in the process is distinct.
std::atomic<int> connCounter{0};
}

FakeConn::FakeConn(p2p::PeerID local, p2p::PeerID remote, ConnKind kind)
    : id_("fake-" + std::to_string(++connCounter)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      opened_(std::chrono::system_clock::now()),
      maxDatagram_(kind == ConnKind::DirectNoDatagrams ? 0 : 1280) {
  std::string addr = "/ip4/127.0.0.1/udp/4001/quic-v1";
  // A relayed connection gets a circuit address, which is how the relayed kind can be told apart
  // from a direct one.
  if (kind == ConnKind::Relayed) addr += "/p2p/" + local_.toString() + "/p2p-circuit";
  remoteAddr_ = *p2p::Multiaddr::parse(addr);
}

std::pair<std::shared_ptr<FakeConn>, std::shared_ptr<FakeConn>> FakeConn::pair(const p2p::PeerID& a,
                                                                            const p2p::PeerID& b, ConnKind kind) {
  auto x = std::make_shared<FakeConn>(a, b, kind);
  auto y = std::make_shared<FakeConn>(b, a, kind);
  // The ends hold each other weakly, so a pair does not keep itself alive. Once one end is
  // destroyed, Close and SendDatagram on the other end skip the peer.
  x->peer_ = y;
  y->peer_ = x;
  return {x, y};
}

bool FakeConn::IsClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void FakeConn::closeLocal() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Error FakeConn::Close() {
  closeLocal();
  if (auto p = peer_.lock()) p->closeLocal();
  return {};
}

Error FakeConn::SendDatagram(const ContextPtr&, ByteView payload) {
  if (IsClosed()) return Error::New("connection closed");
  if (maxDatagram_ == 0) return Error::New("datagrams not supported");
  if (payload.size() > quicLimit) return Error::New("DATAGRAM frame too large");
  if (auto p = peer_.lock()) p->inject(Bytes(payload));
  return {};
}

void FakeConn::AttachDatagramReader() {
  std::lock_guard<std::mutex> lock(mu_);
  readers_++;
}

void FakeConn::DetachDatagramReader() {
  std::lock_guard<std::mutex> lock(mu_);
  // The readers_ check keeps the count from going below zero. When the last reader detaches,
  // datagrams still queued are dropped.
  if (readers_ > 0 && --readers_ == 0) inbox_.clear();
}

void FakeConn::inject(Bytes d) {
  // The counter is bumped before any drop check, so it counts datagrams whether they were kept or
  // dropped.
  datagramsArrived++;
  std::lock_guard<std::mutex> lock(mu_);
  // Datagrams are dropped on a closed connection, when no reader is attached, or once 32768 are
  // queued.
  if (closed_ || readers_ == 0 || inbox_.size() >= 32768) return;
  inbox_.push_back(std::move(d));
  cv_.notify_one();
}

Result<Bytes> FakeConn::ReceiveDatagram(const ContextPtr& ctx) {
  // The callback wakes the wait below when the context ends. It takes mu_, so it cannot fire
  // between the predicate check and the wait.
  auto cb = ctx->onDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !inbox_.empty() || closed_ || ctx->done(); });
  Result<Bytes> out = Error::New("connection closed");
  // A queued datagram is returned even after close. With nothing queued, an open connection
  // reports the context's error, and a closed one reports "connection closed".
  if (!inbox_.empty()) {
    out = std::move(inbox_.front());
    inbox_.pop_front();
  } else if (!closed_) {
    out = ctx->err();
  }
  // The lock is released before the callback is removed, because the callback itself takes mu_.
  lock.unlock();
  if (cb) ctx->removeCallback(cb);
  return out;
}

// --- FakeNode ---

bool FakeNode::IsPaired(const std::string& peerID) const {
  std::lock_guard<std::mutex> lock(mu_);
  return paired_.count(peerID) > 0;
}

void FakeNode::pair(const std::string& peerID) {
  std::lock_guard<std::mutex> lock(mu_);
  paired_.insert(peerID);
}

void FakeNode::unpair(const std::string& peerID) {
  std::lock_guard<std::mutex> lock(mu_);
  paired_.erase(peerID);
}

Error FakeNode::Dial(const ContextPtr& ctx, const std::string& peerID) {
  {
    std::lock_guard<std::mutex> lock(net_.mu_);
    auto it = net_.nodes_.find(peerID);
    // Pairing is not checked here. A dial succeeds only if the node is registered, still alive and
    // not offline.
    if (it != net_.nodes_.end() && it->second.lock() && !net_.offline_.count(peerID)) return {};
  }
  // An unreachable peer: the dial runs until the caller gives up.
  ctx->waitDone();
  return ctx->err();
}

Result<p2p::StreamPtr> FakeNode::OpenPeerStream(const ContextPtr& ctx, const std::string& peerID,
                                                const p2p::ProtocolID& proto) {
  // Runs before the peer lookup, so a hook that blocks holds the stream before any connection is
  // made.
  if (beforeOpen) beforeOpen();
  std::shared_ptr<FakeNode> remote;
  {
    std::lock_guard<std::mutex> lock(net_.mu_);
    auto it = net_.nodes_.find(peerID);
    if (it != net_.nodes_.end() && !net_.offline_.count(peerID)) remote = it->second.lock();
  }
  if (!remote) return Error::New("no route to peer");
  auto h = remote->handler(proto);
  if (!h) return Error::New("protocols not supported: [" + proto + "]");
  // The first call creates and stores both directions if needed, so the second call returns the
  // other end of the same FakeConn pair.
  auto local = net_.conn(*this, *remote);
  auto back = net_.conn(*remote, *this);
  auto [mine, theirs] = MemStream::pair(local, back, proto);
  // Counted before the handler is spawned, so a stream whose spawn fails is still counted.
  streamsOpened++;
  if (Error e = net_.handlers_.spawn([h, s = theirs] { h(s); })) return e;
  return p2p::StreamPtr(mine);
}

void FakeNode::SetStreamHandler(const p2p::ProtocolID& proto, p2p::Host::StreamHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[proto] = std::move(h);
}

void FakeNode::RemoveStreamHandler(const p2p::ProtocolID& proto) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.erase(proto);
}

p2p::Host::StreamHandler FakeNode::handler(const p2p::ProtocolID& proto) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handlers_.find(proto);
  // Returns a copy, so the caller can invoke the handler without holding the node's mutex.
  return it == handlers_.end() ? nullptr : it->second;
}

// --- FakeNet ---

FakeNet::~FakeNet() { handlers_.wait(); }

std::shared_ptr<FakeNode> FakeNet::addNode() {
  // The network keeps only a weak reference, so a node destroyed by the test becomes unreachable.
  auto n = std::make_shared<FakeNode>(*this, newPeerID());
  std::lock_guard<std::mutex> lock(mu_);
  nodes_[n->idText()] = n;
  return n;
}

void FakeNet::pairBoth(FakeNode& a, FakeNode& b) {
  a.pair(b.idText());
  b.pair(a.idText());
}

void FakeNet::setOffline(const std::string& peerID, bool off) {
  std::lock_guard<std::mutex> lock(mu_);
  if (off) {
    offline_.insert(peerID);
  } else {
    offline_.erase(peerID);
  }
}

std::shared_ptr<FakeConn> FakeNet::conn(const FakeNode& a, const FakeNode& b) {
  std::lock_guard<std::mutex> lock(mu_);
  auto key = std::make_pair(a.idText(), b.idText());
  auto it = conns_.find(key);
  // A closed connection is replaced, and both direction entries are overwritten with the new pair.
  if (it != conns_.end() && !it->second->IsClosed()) return it->second;
  auto [x, y] = FakeConn::pair(a.id(), b.id(), kind_);
  conns_[key] = x;
  conns_[std::make_pair(b.idText(), a.idText())] = y;
  return x;
}

void FakeNet::closeConn(const FakeNode& a, const FakeNode& b) {
  std::shared_ptr<FakeConn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(std::make_pair(a.idText(), b.idText()));
    if (it != conns_.end()) c = it->second;
  }
  // Closed outside the network mutex. FakeConn::Close closes both ends, so the next conn call in
  // either direction makes a new pair.
  if (c) c->Close();
}

}  // namespace lk::forward::test
