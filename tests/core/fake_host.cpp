/*
 * Implements the in-memory peer network used by the node tests. A FakeFabric maps peer IDs to
 * FakeHosts, and addConn links two hosts with a pair of FakeConns that point at each other as
 * mirrors, so closing either side closes both. NewStream records the call, then picks or dials a
 * connection and hands the call to deliver. deliver runs the target's handler on a fabric task
 * with one end of a MemStream pair and returns the other end. The two ends share one lock, buffers
 * and condition variable. Hosts also log connects, stream opens and back-off clears, and keep an
 * address book with expiry times and protection tags for tests to read.
 */
#include "core/fake_host.h"

#include <algorithm>
#include <stdexcept>

namespace lk::core::test {

// ---- in-memory streams ----

struct MemStream::Shared {
  // Side i writes into pending[i] and side 1 - i reads from it.
  std::mutex mu;
  std::condition_variable cv;
  std::string pending[2];  // written by side i, not yet read by the other
  std::string all[2];      // everything side i wrote
  // writeClosed is a per-side half-close; readClosed is set only by Close.
  bool writeClosed[2]{};
  bool readClosed[2]{};
  bool reset = false;
  // A zero MonoTime means no deadline. Set deadlines are compared with real steady_clock time, not
  // the test clock.
  MonoTime readDeadline[2]{};
  MonoTime writeDeadline[2]{};
};

MemStream::~MemStream() = default;

// The checks run in this order: reset, then this end closed, then data, then the peer's
// half-close. Bytes written before a CloseWrite are therefore still read, and 0 (end of stream)
// comes only once pending is empty. If the peer wrote 5 bytes and len is 3, the call returns 3 and
// leaves 2.
Result<std::size_t> MemStream::Read(std::uint8_t* buf, std::size_t len) {
  std::unique_lock lock(sh_->mu);
  int o = 1 - side_;
  for (;;) {
    if (sh_->reset) return Error::New("stream reset");
    if (sh_->readClosed[side_]) return Error::New("read on closed stream");
    if (!sh_->pending[o].empty()) {
      std::size_t n = std::min(len, sh_->pending[o].size());
      std::copy_n(sh_->pending[o].data(), n, buf);
      sh_->pending[o].erase(0, n);
      return n;
    }
    if (sh_->writeClosed[o]) return std::size_t{0};
    MonoTime dl = sh_->readDeadline[side_];
    // Wakes on a notify or at the deadline, then loops to recheck. Deadline setters notify so that
    // a blocked reader picks up a new deadline.
    if (dl != MonoTime{}) {
      if (std::chrono::steady_clock::now() >= dl) return Error::New("i/o deadline reached");
      sh_->cv.wait_until(lock, dl);
    } else {
      sh_->cv.wait(lock);
    }
  }
}

// Never blocks and has no size limit; the deadline is checked only on entry. all keeps every byte
// for written().
Error MemStream::Write(const std::uint8_t* data, std::size_t len) {
  std::lock_guard lock(sh_->mu);
  if (sh_->reset) return Error::New("stream reset");
  if (sh_->writeClosed[side_]) return Error::New("write on closed stream");
  MonoTime dl = sh_->writeDeadline[side_];
  if (dl != MonoTime{} && std::chrono::steady_clock::now() >= dl) return Error::New("i/o deadline reached");
  sh_->pending[side_].append(reinterpret_cast<const char*>(data), len);
  // Wakes readers blocked on this side's data.
  sh_->all[side_].append(reinterpret_cast<const char*>(data), len);
  sh_->cv.notify_all();
  return {};
}

// The other side reads what is left, then gets 0.
Error MemStream::CloseWrite() {
  std::lock_guard lock(sh_->mu);
  sh_->writeClosed[side_] = true;
  sh_->cv.notify_all();
  return {};
}

// Also makes later reads on this end fail, unlike CloseWrite.
Error MemStream::Close() {
  std::lock_guard lock(sh_->mu);
  sh_->writeClosed[side_] = true;
  sh_->readClosed[side_] = true;
  sh_->cv.notify_all();
  return {};
}

// Shared by both ends, so each end's reads and writes fail from now on.
void MemStream::Reset() {
  std::lock_guard lock(sh_->mu);
  sh_->reset = true;
  sh_->cv.notify_all();
}

Error MemStream::SetDeadline(MonoTime t) {
  std::lock_guard lock(sh_->mu);
  sh_->readDeadline[side_] = sh_->writeDeadline[side_] = t;
  sh_->cv.notify_all();
  return {};
}

Error MemStream::SetReadDeadline(MonoTime t) {
  std::lock_guard lock(sh_->mu);
  sh_->readDeadline[side_] = t;
  sh_->cv.notify_all();
  return {};
}

// No notify is needed, because writes never wait.
Error MemStream::SetWriteDeadline(MonoTime t) {
  std::lock_guard lock(sh_->mu);
  sh_->writeDeadline[side_] = t;
  return {};
}

std::string MemStream::written() const {
  std::lock_guard lock(sh_->mu);
  return sh_->all[side_];
}

bool MemStream::wasReset() const {
  std::lock_guard lock(sh_->mu);
  return sh_->reset;
}

bool MemStream::closedByThisEnd() const {
  std::lock_guard lock(sh_->mu);
  return sh_->writeClosed[side_];
}

// True once the other end half-closed or either end reset within limit. False on timeout.
bool MemStream::waitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(sh_->mu);
  int o = 1 - side_;
  return sh_->cv.wait_for(lock, limit, [&] { return sh_->reset || sh_->writeClosed[o]; });
}

// Both ends share one Shared: a is side 0 on aConn, b is side 1 on bConn.
std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> streamPair(const p2p::ProtocolID& proto,
                                                                             p2p::ConnPtr aConn, p2p::ConnPtr bConn) {
  auto sh = std::make_shared<MemStream::Shared>();
  return {std::make_shared<MemStream>(sh, 0, proto, std::move(aConn)),
          std::make_shared<MemStream>(sh, 1, proto, std::move(bConn))};
}

// ---- connections ----

bool FakeConn::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Close is idempotent. The flag flips under the lock, but the owner is notified and the mirror
// closed outside it. The chain ends because the mirror's Close calls back into this one, which now
// returns early.
Error FakeConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  if (owner) owner->connClosed(shared_from_this());
  if (auto m = mirror.lock()) (void)m->Close();
  return {};
}

// ---- fabric ----

FakeFabric::~FakeFabric() { tasks_.wait(); }

void FakeFabric::join(FakeHost* h) {
  std::lock_guard lock(mu_);
  hosts_[h->ID()] = h;
}

// Erases only if the entry still points at this host, so a later host with the same ID is kept.
void FakeFabric::leave(FakeHost* h) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(h->ID());
  if (it != hosts_.end() && it->second == h) hosts_.erase(it);
}

FakeHost* FakeFabric::find(const p2p::PeerID& id) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(id);
  return it == hosts_.end() ? nullptr : it->second;
}

// ---- host ----

FakeHost::FakeHost(p2p::PeerID id, Clock& clock, FakeFabric* fabric) : id_(id), clock_(clock), fabric_(fabric) {
  // One counter shared by every host in the process, so listen ports run 40000, 40001, … and never
  // repeat.
  static std::atomic<int> port{40000};
  listenAddr = ma("/ip4/127.0.0.1/udp/" + std::to_string(port++) + "/quic-v1");
  addrs_ = {listenAddr};
  if (fabric_) fabric_->join(this);
}

FakeHost::~FakeHost() {
  if (fabric_) fabric_->leave(this);
}

void FakeHost::setAddrs(std::vector<p2p::Multiaddr> a) {
  std::lock_guard lock(mu_);
  addrs_ = std::move(a);
}

std::vector<p2p::Multiaddr> FakeHost::Addrs() const {
  std::lock_guard lock(mu_);
  return addrs_;
}

// The open time defaults to wall now. If the peer is in the fabric, a mirror connection is added
// on its side with the same open time and limited flag. The mirror's remote address is raddr when
// relayed and this host's listenAddr otherwise.
std::shared_ptr<FakeConn> FakeHost::addConn(const p2p::PeerID& peer, const p2p::Multiaddr& raddr, bool limited,
                                            std::optional<WallTime> opened) {
  WallTime at = opened ? *opened : clock_.wallNow();
  std::shared_ptr<FakeConn> c, m;
  {
    std::lock_guard lock(mu_);
    c = std::make_shared<FakeConn>("c" + std::to_string(nextConn_++), id_, peer, raddr, at, limited);
    c->owner = this;
    conns_.push_back(c);
  }
  FakeHost* other = fabric_ ? fabric_->find(peer) : nullptr;
  if (other) {
    bool relayed = raddr.has(p2p::proto::P2PCircuit);
    {
      // Only the other host's lock is held here, so the two hosts' locks are never held together.
      std::lock_guard lock(other->mu_);
      m = std::make_shared<FakeConn>("c" + std::to_string(other->nextConn_++), peer, id_,
                                     relayed ? raddr : listenAddr, at, limited);
      m->owner = other;
      other->conns_.push_back(m);
    }
    m->mirror = c;
    c->mirror = m;
  }
  // Notifiers fire after every lock is released, this side first.
  fireConnected(c);
  if (m) other->fireConnected(m);
  return c;
}

// Copies the notifiers under the lock and calls them after releasing it, so a callback may call
// Notify or StopNotify.
void FakeHost::fireConnected(const p2p::ConnPtr& c) {
  std::vector<p2p::ConnNotifier> ns;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, n] : notifiers_) ns.push_back(n);
  }
  for (auto& n : ns) {
    if (n.connected) n.connected(c);
  }
}

void FakeHost::connClosed(const std::shared_ptr<FakeConn>& c) {
  std::vector<p2p::ConnNotifier> ns;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, n] : notifiers_) ns.push_back(n);
  }
  for (auto& n : ns) {
    if (n.disconnected) n.disconnected(c);
  }
}

// A relayed connect uses a fixed circuit address and is limited; a direct one uses the target's
// listenAddr.
Error FakeHost::fabricConnect(const p2p::AddrInfo& ai, bool relayed) {
  FakeHost* target = fabric_ ? fabric_->find(ai.id) : nullptr;
  if (!target) return Error::New("no route to peer");
  addConn(ai.id, relayed ? ma("/ip4/127.0.0.9/udp/1/quic-v1/p2p-circuit") : target->listenAddr, relayed);
  return {};
}

// The call is recorded even when the host is closed. The given addresses go into the book with the
// recently-connected TTL before the hook runs. Without a hook, an unlimited connection already
// open makes this a no-op unless forceDirect is set.
Error FakeHost::Connect(const ContextPtr& ctx, const p2p::AddrInfo& ai, const p2p::DialOptions& opts) {
  {
    std::lock_guard lock(mu_);
    connects_.push_back({ai.id, ai.addrs, opts, clock_.now()});
    if (closed_) return Error::New("host closed");
  }
  AddAddrs(ai.id, ai.addrs, p2p::kRecentlyConnectedAddrTTL);
  if (auto f = onConnect.get()) return f(ctx, ai, opts);
  if (!opts.forceDirect && ConnectednessTo(ai.id) == p2p::Connectedness::Connected) return {};
  return fabricConnect(ai);
}

// The handler is copied under the target's lock and run on a fabric task with end b; the caller
// gets end a. An error from run() is returned as is.
Result<p2p::StreamPtr> FakeHost::deliver(const p2p::ProtocolID& proto, const std::shared_ptr<FakeConn>& localConn) {
  FakeHost* target = fabric_ ? fabric_->find(localConn->RemotePeer()) : nullptr;
  if (!target) return Error::New("peer not reachable");
  StreamHandler h;
  {
    std::lock_guard lock(target->mu_);
    auto it = target->handlers_.find(proto);
    if (it == target->handlers_.end()) return Error::New("protocols not supported: [" + proto + "]");
    h = it->second;
  }
  p2p::ConnPtr remote = localConn->mirror.lock();
  auto [a, b] = streamPair(proto, localConn, remote);
  if (Error e = fabric_->run([h, b = b] { h(b); })) return e;
  return p2p::StreamPtr(a);
}

Result<p2p::StreamPtr> FakeHost::fabricNewStream(const ContextPtr& ctx, const p2p::PeerID& p,
                                                 const std::vector<p2p::ProtocolID>& protos,
                                                 const p2p::DialOptions& opts) {
  // Returns the first open unlimited non-circuit connection. Otherwise it returns the last open
  // connection that is either unlimited or allowed by allowLimited, or null.
  auto pick = [&]() -> std::shared_ptr<FakeConn> {
    std::lock_guard lock(mu_);
    std::shared_ptr<FakeConn> relayed;
    for (auto& c : conns_) {
      if (c->RemotePeer() != p || c->IsClosed()) continue;
      if (!c->Limited() && !c->RemoteMultiaddr().has(p2p::proto::P2PCircuit)) return c;
      if (opts.allowLimited || !c->Limited()) relayed = c;
    }
    return relayed;
  };
  auto conn = pick();
  if (!conn) {
    // With no usable connection, dials with no addresses and picks again.
    if (auto e = Connect(ctx, {p, {}}, opts)) return e;
    conn = pick();
  }
  if (!conn) return Error::New("no usable connection");
  // Tries the protocols in order and returns the first stream that opens, else the last error.
  Error last = Error::New("no protocols");
  for (const auto& proto : protos) {
    auto s = deliver(proto, conn);
    if (s) return s;
    last = s.error();
  }
  return last;
}

// Records every open, even on a closed host, before the hook or the fabric runs.
Result<p2p::StreamPtr> FakeHost::NewStream(const ContextPtr& ctx, const p2p::PeerID& p,
                                           const std::vector<p2p::ProtocolID>& protos, const p2p::DialOptions& opts) {
  {
    std::lock_guard lock(mu_);
    opens_.push_back({p, protos, opts, clock_.now()});
    if (closed_) return Error::New("host closed");
  }
  if (auto f = onNewStream.get()) return f(ctx, p, protos, opts);
  return fabricNewStream(ctx, p, protos, opts);
}

// Without an onReserve hook, every reservation is refused.
Result<p2p::Reservation> FakeHost::Reserve(const ContextPtr& ctx, const p2p::AddrInfo& relay) {
  if (closed()) return Error::New("host closed");
  if (auto f = onReserve.get()) return f(ctx, relay);
  return Error::New("reservation refused");
}

// Closing each connection also fires disconnected notifications and closes the mirrors.
Error FakeHost::Close() {
  std::vector<std::shared_ptr<FakeConn>> cs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cs = conns_;
  }
  for (auto& c : cs) (void)c->Close();
  return {};
}

bool FakeHost::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void FakeHost::SetStreamHandler(const p2p::ProtocolID& proto, StreamHandler h) {
  std::lock_guard lock(mu_);
  handlers_[proto] = std::move(h);
}

void FakeHost::RemoveStreamHandler(const p2p::ProtocolID& proto) {
  std::lock_guard lock(mu_);
  handlers_.erase(proto);
}

bool FakeHost::hasHandler(const p2p::ProtocolID& proto) const {
  std::lock_guard lock(mu_);
  return handlers_.count(proto) != 0;
}

std::vector<p2p::ConnPtr> FakeHost::Conns() const {
  std::lock_guard lock(mu_);
  return {conns_.begin(), conns_.end()};
}

std::vector<p2p::ConnPtr> FakeHost::ConnsToPeer(const p2p::PeerID& p) const {
  std::lock_guard lock(mu_);
  std::vector<p2p::ConnPtr> out;
  for (auto& c : conns_) {
    if (c->RemotePeer() == p && !c->IsClosed()) out.push_back(c);
  }
  return out;
}

// Connected if any open connection is unlimited, Limited if all open ones are limited,
// NotConnected if there are none.
p2p::Connectedness FakeHost::ConnectednessTo(const p2p::PeerID& p) const {
  bool limited = false;
  for (auto& c : ConnsToPeer(p)) {
    if (!c->Limited()) return p2p::Connectedness::Connected;
    limited = true;
  }
  return limited ? p2p::Connectedness::Limited : p2p::Connectedness::NotConnected;
}

Error FakeHost::ClosePeer(const p2p::PeerID& p) {
  for (auto& c : ConnsToPeer(p)) (void)c->Close();
  return {};
}

// Only records the peer for backoffClears().
void FakeHost::ClearBackoff(const p2p::PeerID& p) {
  std::lock_guard lock(mu_);
  backoff_.push_back(p);
}

p2p::Network::NotifierID FakeHost::Notify(p2p::ConnNotifier n) {
  std::lock_guard lock(mu_);
  NotifierID id = nextNotifier_++;
  notifiers_[id] = std::move(n);
  return id;
}

void FakeHost::StopNotify(NotifierID id) {
  std::lock_guard lock(mu_);
  notifiers_.erase(id);
}

std::size_t FakeHost::notifierCount() const {
  std::lock_guard lock(mu_);
  return notifiers_.size();
}

// Permanent addresses get MonoTime::max and never expire.
MonoTime FakeHost::expiryFor(Duration ttl) const {
  if (ttl == p2p::kPermanentAddrTTL) return MonoTime::max();
  return clock_.now() + ttl;
}

// Only ever extends: a known address keeps the later of its old and new expiry.
void FakeHost::AddAddrs(const p2p::PeerID& p, const std::vector<p2p::Multiaddr>& addrs, Duration ttl) {
  MonoTime exp = expiryFor(ttl);
  std::lock_guard lock(mu_);
  auto& list = book_[p];
  for (const auto& a : addrs) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.first == a; });
    if (it == list.end()) {
      list.push_back({a, exp});
    } else {
      it->second = std::max(it->second, exp);
    }
  }
}

// A TTL of zero or less removes the listed addresses. Otherwise the expiry is overwritten and may
// shorten. Addresses not listed are left alone.
void FakeHost::SetAddrs(const p2p::PeerID& p, const std::vector<p2p::Multiaddr>& addrs, Duration ttl) {
  MonoTime exp = expiryFor(ttl);
  std::lock_guard lock(mu_);
  auto& list = book_[p];
  for (const auto& a : addrs) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.first == a; });
    if (ttl <= Duration::zero()) {
      if (it != list.end()) list.erase(it);
    } else if (it == list.end()) {
      list.push_back({a, exp});
    } else {
      it->second = exp;
    }
  }
}

void FakeHost::ClearAddrs(const p2p::PeerID& p) {
  std::lock_guard lock(mu_);
  book_.erase(p);
}

// Expired entries stay stored but are not returned.
std::vector<p2p::Multiaddr> FakeHost::Addrs(const p2p::PeerID& p) const {
  MonoTime now = clock_.now();
  std::lock_guard lock(mu_);
  std::vector<p2p::Multiaddr> out;
  auto it = book_.find(p);
  if (it == book_.end()) return out;
  for (auto& [a, exp] : it->second) {
    if (exp > now) out.push_back(a);
  }
  return out;
}

std::optional<MonoTime> FakeHost::addrExpiry(const p2p::PeerID& p, const p2p::Multiaddr& a) const {
  MonoTime now = clock_.now();
  std::lock_guard lock(mu_);
  auto it = book_.find(p);
  if (it == book_.end()) return std::nullopt;
  for (auto& [addr, exp] : it->second) {
    if (addr == a && exp > now) return exp;
  }
  return std::nullopt;
}

void FakeHost::Protect(const p2p::PeerID& p, const std::string& tag) {
  std::lock_guard lock(mu_);
  tags_[p].insert(tag);
}

// Returns whether other tags remain. An unknown peer gets an empty entry.
bool FakeHost::Unprotect(const p2p::PeerID& p, const std::string& tag) {
  std::lock_guard lock(mu_);
  auto& t = tags_[p];
  t.erase(tag);
  return !t.empty();
}

bool FakeHost::IsProtected(const p2p::PeerID& p, const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = tags_.find(p);
  if (it == tags_.end()) return false;
  // An empty tag asks whether the peer has any tag at all.
  return tag.empty() ? !it->second.empty() : it->second.count(tag) != 0;
}

std::set<std::string> FakeHost::tagsOf(const p2p::PeerID& p) const {
  std::lock_guard lock(mu_);
  auto it = tags_.find(p);
  return it == tags_.end() ? std::set<std::string>{} : it->second;
}

std::vector<ConnectCall> FakeHost::connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

std::vector<StreamOpen> FakeHost::streamOpens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

std::vector<p2p::PeerID> FakeHost::backoffClears() const {
  std::lock_guard lock(mu_);
  return backoff_;
}

// Throws if key generation fails, so a test aborts instead of using a bad ID.
p2p::PeerID newPeerID() {
  auto k = p2p::generateEd25519();
  if (!k) throw std::runtime_error(k.error().message());
  return p2p::PeerID::fromPublicKey(k->publicKey());
}

// Throws with the text that failed to parse.
p2p::Multiaddr ma(const std::string& text) {
  auto m = p2p::Multiaddr::parse(text);
  if (!m) throw std::runtime_error(text + ": " + m.error().message());
  return *m;
}

}  // namespace lk::core::test
