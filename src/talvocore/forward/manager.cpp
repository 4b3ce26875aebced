/*
 * Keeps one manager's forward and service rules, gives each forward a listening socket with its
 * own serving thread, and tracks the live sessions. NewManager loads the rules file, registers
 * both stream handlers through a weak pointer, then opens a listener per stored forward. Rule
 * changes rewrite the whole file while mu_ is held and are undone in memory when the write fails.
 * Listeners are closed and session stop functions run only after mu_ is released. Close cancels
 * the manager's context, closes every listener, stops every session and removes the handlers; the
 * destructor then waits for the task group.
 */
#include "talvocore/forward/manager.h"

#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "p2p/peer_id.h"
#include "talvocore/forward/manager_internal.h"
#include "talvocore/forward/protocols.h"

namespace lk::forward {

const Error& errSessionLimit() {
  // A single static instance, so every refusal hands back the same Error object.
  static const Error e = Error::Marker("session limit reached or manager closed");
  return e;
}

bool isRelayed(const p2p::Conn& c) {
  // Either test is enough: a connection that is not limited still counts as relayed when its
  // remote address contains "/p2p-circuit".
  return c.Limited() || c.RemoteMultiaddr().toString().find("/p2p-circuit") != std::string::npos;
}

std::string streamPath(const p2p::Stream& s) {
  p2p::ConnPtr c = s.Connection();
  // A stream without a connection gets the direct label.
  return std::string(c && isRelayed(*c) ? kRelayStream : kDirectStream);
}

void writeErrorFrame(p2p::Stream& s, std::string_view word) {
  controlFrame f;
  f.Type = kTypeError;
  f.Error = word;
  (void)writeControl(writeFnOf(s), f);
}

// A forward's socket and the task that serves it. close() ends the forward's
// life (connections and flows still opening give up and are refused a
// session), wakes the task, joins it and drops the socket. Flows hold the UDP
// socket only once their session stands, so the port is free once the
// sessions that close() leaves are stopped.
struct Manager::Listener {
  std::shared_ptr<TcpListener> tcp;
  std::shared_ptr<UdpSocket> udp;
  ContextPtr life;  // child of the manager's; ends with the forward
  std::thread task;
  std::once_flag closed;

  std::uint16_t port() const { return tcp ? tcp->port() : udp ? udp->port() : 0; }
  // Called by one owner at a time (under or after the manager's bookkeeping).
  void close() {
    // call_once makes a second close a no-op. Cancelling life first lets connections and flows
    // still opening be refused a session. The wakes make a blocked accept or recv return so the
    // join cannot hang.
    std::call_once(closed, [this] {
      life->cancel();
      if (tcp) tcp->wake();
      if (udp) udp->wake();
      // Not joinable when openForward failed before its thread started; the destructor's close
      // then only drops the sockets.
      if (task.joinable()) task.join();
      tcp.reset();  // the descriptor closes with the last user
      udp.reset();
    });
  }
  // A listener dropped on an error path still has its task joined.
  ~Listener() { close(); }
};

Manager::Manager(std::shared_ptr<ForwardNode> node, ContextPtr ctx, std::string path, ManagerOptions opt)
    : node_(std::move(node)), ctx_(std::move(ctx)), path_(std::move(path)), opt_(opt), clock_(*opt.clock) {}

Manager::~Manager() {
  // The task group is waited on after Close, because its tasks capture this.
  Close();
  tasks_.wait();
}

Result<std::shared_ptr<Manager>> NewManager(const ContextPtr& ctx, std::shared_ptr<ForwardNode> node,
                                            const std::string& stateDir, ManagerOptions opt) {
  // Checked before the manager exists, so nothing is registered for a node that is not ready.
  if (!node || !node->Ready()) return Error::New("P2P node is not initialized");
  // The manager's own cancellable child context; a null ctx falls back to background.
  std::shared_ptr<Manager> m(new Manager(node, Context::withCancel(ctx ? ctx : Context::background()),
                                         joinPath(stateDir, kApplicationFile), opt));
  // A read or load error stops the start before any handler is registered.
  if (Error e = m->load()) {
    m->ctx_->cancel();
    return e;
  }
  // The handlers hold only a weak pointer, so they do not keep the manager alive; once it is gone,
  // incoming streams are reset.
  std::weak_ptr<Manager> weak = m;
  node->SetStreamHandler(std::string(kProtocolTCP), [weak](p2p::StreamPtr s) {
    if (auto self = weak.lock()) {
      self->handleTCP(std::move(s));
    } else {
      s->Reset();
    }
  });
  node->SetStreamHandler(std::string(kProtocolUDP), [weak](p2p::StreamPtr s) {
    if (auto self = weak.lock()) {
      self->handleUDP(std::move(s));
    } else {
      s->Reset();
    }
  });
  // A copy of the rules, so openForward runs here without mu_ held.
  std::vector<Forward> rules = m->Forwards();
  for (const Forward& f : rules) {
    auto l = m->openForward(f);
    if (!l.ok()) {
      // A port another program took: drop this forward so that its owner can
      // make it again elsewhere; every other failure stops the start.
      if (l.error().errnoCode() == EADDRINUSE) {
        std::lock_guard<std::mutex> lock(m->mu_);
        // Only the in-memory table drops the rule; the file keeps it until the next persistLocked
        // write.
        m->forwards_.erase(f.ID);
        continue;
      }
      // Closes the listeners already restored before returning the error.
      m->Close();
      return wrapf(format("restore forward {}", f.ID), l.error());
    }
    std::lock_guard<std::mutex> lock(m->mu_);
    m->listeners_[f.ID] = *l;
  }
  return m;
}

bool Manager::paired(const std::string& peerID) const { return node_->IsPaired(peerID); }

Error Manager::load() {
  // Reads at most 16u << 20 = 16,777,216 bytes; a missing file leaves both tables empty.
  auto text = readFile(path_, 16u << 20);
  if (!text.ok()) {
    if (text.error().isNotExist()) return {};
    return text.error();
  }
  auto cfg = decodeDiskConfig(*text);
  if (!cfg.ok()) {
    (void)setAside(path_, clock_);
    return {};
  }
  auto isPaired = [this](const std::string& p) { return paired(p); };
  std::map<std::string, Service> services;
  std::map<std::string, Forward> forwards;
  for (Service& s : cfg->Services) {
    // Invalid entries are skipped, and of entries sharing an ID only the first is kept.
    if (validateService(s, isPaired) || services.count(s.ID)) continue;
    services.emplace(s.ID, std::move(s));
  }
  for (Forward& f : cfg->Forwards) {
    if (validateForward(f, isPaired) || forwards.count(f.ID)) continue;
    forwards.emplace(f.ID, std::move(f));
  }
  // The tables are swapped in under mu_ only after they are fully built.
  std::lock_guard<std::mutex> lock(mu_);
  services_ = std::move(services);
  forwards_ = std::move(forwards);
  return {};
}

// Needs mu_ held; writes every rule with mode 0600, readable and writable by the owner only.
Error Manager::persistLocked() {
  std::vector<Service> services;
  std::vector<Forward> forwards;
  for (const auto& [id, s] : services_) services.push_back(s);
  for (const auto& [id, f] : forwards_) forwards.push_back(f);
  AtomicWriteOptions opt;
  opt.mode = 0600;
  opt.tmpPrefix = ".application-";
  opt.tmpSuffix = ".tmp";
  return writeFileAtomic(path_, encodeDiskConfig(std::move(services), std::move(forwards)), opt);
}

Result<std::shared_ptr<Manager::Listener>> Manager::openForward(const Forward& f) {
  auto l = std::make_shared<Listener>();
  // A child of ctx_, so cancelling the manager also ends every forward's life.
  l->life = Context::withCancel(ctx_);
  std::function<void()> serve;
  if (f.Protocol == "tcp") {
    auto tl = TcpListener::listen(f.Listen);
    if (!tl.ok()) return tl.error();
    l->tcp = *tl;
    // The task captures its own socket pointer, so the socket outlives the Listener's reset until
    // the task returns.
    serve = [this, sock = l->tcp, f, life = l->life] { serveTCP(sock, f, life); };
  } else {
    auto us = UdpSocket::listen(f.Listen);
    if (!us.ok()) return us.error();
    l->udp = *us;
    serve = [this, sock = l->udp, f, life = l->life] { serveUDP(sock, f, life); };
  }
  auto task = startThread(std::move(serve));
  // Refused: the listener closes its socket as it goes.
  if (!task.ok()) return task.error();
  l->task = std::move(*task);
  return l;
}

Error Manager::AddForward(const std::string& id, const std::string& protocol, const std::string& listen,
                          const std::string& peerID, const std::string& serviceID) {
  Forward f{id, protocol, listen, peerID, serviceID};
  // Validated before mu_ is taken, since paired calls into the node.
  if (Error e = validateForward(f, [this](const std::string& p) { return paired(p); })) return e;
  std::shared_ptr<Listener> failed;
  Error saveErr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return errNetClosed();
    if (forwards_.count(id)) return Error::New(format("forward {} already exists", id));
    // The socket is bound under mu_, so two adds with the same ID cannot both open one.
    auto l = openForward(f);
    if (!l.ok()) return l.error();
    forwards_[id] = f;
    // The file is written before the listener is stored; on failure the rule is taken back out and
    // the new listener is closed.
    saveErr = persistLocked();
    if (!saveErr) {
      listeners_[id] = *l;
      return {};
    }
    forwards_.erase(id);
    failed = *l;
  }
  failed->close();  // after mu is released, as every listener close
  return saveErr;
}

Error Manager::RemoveForward(const std::string& id) {
  std::shared_ptr<Listener> l;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = forwards_.find(id);
    if (it == forwards_.end()) return Error::New(format("forward {} not found", id));
    Forward saved = it->second;
    forwards_.erase(it);
    if (Error e = persistLocked()) {
      // The rule is restored when the write fails, and its listener keeps running.
      forwards_[id] = saved;
      return e;
    }
    if (auto li = listeners_.find(id); li != listeners_.end()) {
      l = li->second;
      listeners_.erase(li);
    }
  }
  // The forward's life ends before its sessions are collected, so a
  // connection or flow that finishes opening meanwhile is either stopped here
  // or refused by beginSession.
  if (l) l->close();
  // Stops the sessions whose RuleID names the removed forward.
  stopSessions([&id](const Session& s) { return s.RuleID == id; });
  return {};
}

std::vector<Forward> Manager::Forwards() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Forward> out;
  for (const auto& [id, f] : forwards_) out.push_back(f);
  return out;
}

std::vector<Service> Manager::Services() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Service> out;
  for (const auto& [id, s] : services_) out.push_back(s);
  return out;
}

Error Manager::Close() {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second Close returns at once.
    if (closed_) return {};
    closed_ = true;
    ctx_->cancel();
    for (auto& [id, l] : listeners_) ls.push_back(l);
  }
  // Each listener is closed outside mu_; the handlers are removed last.
  for (auto& l : ls) l->close();
  stopSessions([](const Session&) { return true; });
  node_->RemoveStreamHandler(std::string(kProtocolTCP));
  node_->RemoveStreamHandler(std::string(kProtocolUDP));
  return {};
}

std::vector<Session> Manager::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Session> out;
  for (const auto& [id, s] : sessions_) {
    Session copy = s->s;
    // Each counter is loaded on its own, so the three values may come from slightly different
    // moments.
    copy.ToRemote = s->toRemote.load();
    copy.FromRemote = s->fromRemote.load();
    copy.Dropped = s->dropped.load();
    out.push_back(std::move(copy));
  }
  return out;
}

std::size_t Manager::SessionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

std::uint16_t Manager::ListenPort(const std::string& forwardID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = listeners_.find(forwardID);
  // 0 when the forward has no listener.
  return it == listeners_.end() ? 0 : it->second->port();
}

std::size_t Manager::ReceiverCount() const {
  std::lock_guard<std::mutex> lock(dgramMu_);
  return dgrams_.size();
}

Manager::QueueDrops Manager::UdpQueueDrops() const {
  // Relaxed loads: plain counters that order nothing else.
  return {flowQueueDrops_.load(std::memory_order_relaxed), datagramQueueDrops_.load(std::memory_order_relaxed)};
}

bool Manager::serviceFor(const std::string& peerID, const std::string& serviceID, const std::string& protocol,
                         Service& out) const {
  // Pairing is checked before mu_ is taken, since it calls the node.
  if (!paired(peerID)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = services_.find(serviceID);
  if (it == services_.end() || it->second.Protocol != protocol) return false;
  // The peer must appear in AllowedPeers; an empty list refuses every peer.
  for (const std::string& p : it->second.AllowedPeers) {
    if (p == peerID) {
      out = it->second;
      return true;
    }
  }
  return false;
}

Result<p2p::StreamPtr> Manager::openStream(const ContextPtr& ctx, const std::string& peerID,
                                           const std::string& protocol) {
  if (!paired(peerID)) return Error::New(format("peer {} is not paired", peerID));
  // An undecodable peer ID fails before any dial.
  if (auto id = p2p::PeerID::decode(peerID); !id.ok()) return id.error();
  if (Error e = node_->Dial(ctx, peerID)) return wrapf("P2P dial", e);
  auto st = node_->OpenPeerStream(ctx, peerID, std::string(protocol == "udp" ? kProtocolUDP : kProtocolTCP));
  if (!st.ok()) return st.error();
  // Pairing is checked again, as the peer may be unpaired during the dial; the new stream is then
  // reset.
  if (!paired(peerID)) {
    (*st)->Reset();
    return Error::New("peer unpaired while opening stream");
  }
  return st;
}

Result<Manager::SessionPtr> Manager::beginSession(std::function<void()> stop, Session tmpl,
                                                  const ContextPtr& forwardLife) {
  std::lock_guard<std::mutex> lock(mu_);
  // Three refusals share one error. With 128 live sessions the next one is refused. Without
  // forwardLife (the default) only the close flag and the count apply.
  if (closed_ || sessions_.size() >= kMaxSessions || (forwardLife && forwardLife->done())) return errSessionLimit();
  auto s = std::make_shared<activeSession>();
  s->s = std::move(tmpl);
  // IDs start at 1 and only grow, so none is reused within one manager.
  s->s.ID = ++nextID_;
  s->s.Since = clock_.wallNow();
  s->stop = std::move(stop);
  sessions_[s->s.ID] = s;
  return s;
}

void Manager::endSession(const SessionPtr& s) {
  std::lock_guard<std::mutex> lock(mu_);
  // Erasing an ID that is already gone does nothing.
  sessions_.erase(s->s.ID);
}

void Manager::stopSessions(const std::function<bool(const Session&)>& pred) {
  // Stops are copied under mu_ and run after it is released, so a stop that takes mu_, as
  // endSession does, cannot deadlock.
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (pred(s->s)) stops.push_back(s->stop);
    }
  }
  for (auto& f : stops) f();
}

bool Manager::enterOpening(std::atomic<std::size_t>& counter) {
  // Increment first, then undo when over. With maxOpening 256 and 256 already opening, fetch_add
  // returns 256, the add is undone and the caller is refused. The counter may briefly read one
  // over the limit.
  if (counter.fetch_add(1) >= opt_.maxOpening) {
    counter.fetch_sub(1);
    return false;
  }
  return true;
}

}  // namespace lk::forward
