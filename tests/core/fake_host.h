#pragma once
// An in-memory peer host for the node's tests. Hosts join a FakeFabric; a
// connection between two of them appears in both networks (closing one side
// closes both), and a stream opened to a peer runs that peer's handler on a
// thread of the fabric with the other end of an in-memory stream pair.
// Tests script connects, stream opens and reservations, add connections by
// hand (direct or relayed, limited or not, with their open times), and read
// what the node did: connects with their options, stream opens, back-off
// clears, protections and the address book with its times to live.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "p2p/host.h"
#include "talvocore/core/task_group.h"

namespace lk::core::test {

class FakeHost;

// A scripted function that tests may replace while the node's threads call it.
template <typename Sig>
class Hook {
 public:
  Hook& operator=(std::function<Sig> f) {
    std::lock_guard lock(mu_);
    f_ = std::move(f);
    return *this;
  }
  std::function<Sig> get() const {
    std::lock_guard lock(mu_);
    return f_;
  }

 private:
  mutable std::mutex mu_;
  std::function<Sig> f_;
};

// One end of an in-memory stream. Reads wait for data, the peer's half-close
// or reset, or the read deadline (real time).
class MemStream : public p2p::Stream {
 public:
  struct Shared;
  MemStream(std::shared_ptr<Shared> sh, int side, p2p::ProtocolID proto, p2p::ConnPtr conn)
      : sh_(std::move(sh)), side_(side), proto_(std::move(proto)), conn_(std::move(conn)) {}
  ~MemStream() override;

  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override;
  Error Write(const std::uint8_t* data, std::size_t len) override;
  Error CloseWrite() override;
  Error Close() override;
  void Reset() override;
  Error SetDeadline(MonoTime t) override;
  Error SetReadDeadline(MonoTime t) override;
  Error SetWriteDeadline(MonoTime t) override;
  p2p::ProtocolID Protocol() const override { return proto_; }
  std::shared_ptr<p2p::Conn> Connection() const override { return conn_; }
  MonoTime Arrived() const override { return made_; }

  // What this end wrote, and how the stream ended from this end's view.
  std::string written() const;
  bool wasReset() const;        // either end reset
  bool closedByThisEnd() const; // Close or CloseWrite called here
  // Waits (real time) until the other end closed, reset or wrote n bytes.
  bool waitEnded(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  std::shared_ptr<Shared> sh_;
  int side_;
  p2p::ProtocolID proto_;
  p2p::ConnPtr conn_;
  MonoTime made_ = std::chrono::steady_clock::now();
};

std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> streamPair(const p2p::ProtocolID& proto,
                                                                             p2p::ConnPtr aConn, p2p::ConnPtr bConn);

class FakeConn : public p2p::Conn, public std::enable_shared_from_this<FakeConn> {
 public:
  FakeConn(std::string id, p2p::PeerID local, p2p::PeerID remote, p2p::Multiaddr raddr, WallTime opened, bool limited)
      : id_(std::move(id)), local_(local), remote_(remote), raddr_(raddr), opened_(opened), limited_(limited) {}
  std::string ID() const override { return id_; }
  p2p::PeerID RemotePeer() const override { return remote_; }
  p2p::PeerID LocalPeer() const { return local_; }
  p2p::Multiaddr RemoteMultiaddr() const override { return raddr_; }
  p2p::Multiaddr LocalMultiaddr() const override { return {}; }
  WallTime Opened() const override { return opened_; }
  bool Limited() const override { return limited_; }
  bool IsClosed() const override;
  Error Close() override;

  std::weak_ptr<FakeConn> mirror;  // the other host's side
  FakeHost* owner = nullptr;

 private:
  friend class FakeHost;
  std::string id_;
  p2p::PeerID local_, remote_;
  p2p::Multiaddr raddr_;
  WallTime opened_;
  bool limited_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

class FakeFabric {
 public:
  FakeFabric() = default;
  ~FakeFabric();
  void join(FakeHost* h);
  void leave(FakeHost* h);
  FakeHost* find(const p2p::PeerID& id);
  Error run(std::function<void()> fn) { return tasks_.spawn(std::move(fn)); }
  void waitIdle() { tasks_.wait(); }

 private:
  std::mutex mu_;
  std::map<p2p::PeerID, FakeHost*> hosts_;
  TaskGroup tasks_;
};

struct ConnectCall {
  p2p::PeerID peer;
  std::vector<p2p::Multiaddr> addrs;
  p2p::DialOptions opts;
  MonoTime at;
};
struct StreamOpen {
  p2p::PeerID peer;
  std::vector<p2p::ProtocolID> protos;
  p2p::DialOptions opts;
  MonoTime at;
};

class FakeHost : public p2p::Host,
                 public p2p::Network,
                 public p2p::AddrBook,
                 public p2p::ConnManager,
                 public std::enable_shared_from_this<FakeHost> {
 public:
  FakeHost(p2p::PeerID id, Clock& clock, FakeFabric* fabric = nullptr);
  ~FakeHost() override;

  // ---- scripting ----
  // Replaces the default connect (through the fabric, else "no route").
  Hook<Error(const ContextPtr&, const p2p::AddrInfo&, const p2p::DialOptions&)> onConnect;
  // Replaces the default stream open (through the fabric).
  Hook<Result<p2p::StreamPtr>(const ContextPtr&, const p2p::PeerID&, const std::vector<p2p::ProtocolID>&,
                              const p2p::DialOptions&)>
      onNewStream;
  Hook<Result<p2p::Reservation>(const ContextPtr&, const p2p::AddrInfo&)> onReserve;
  // Address the fabric uses for a direct connection to this host.
  p2p::Multiaddr listenAddr;
  void setAddrs(std::vector<p2p::Multiaddr> a);

  // Adds a connection to peer (and its mirror when the peer is in the fabric).
  std::shared_ptr<FakeConn> addConn(const p2p::PeerID& peer, const p2p::Multiaddr& raddr, bool limited = false,
                                    std::optional<WallTime> opened = std::nullopt);
  // The default connect: a direct connection through the fabric.
  Error fabricConnect(const p2p::AddrInfo& ai, bool relayed = false);
  // The default stream open through the fabric.
  Result<p2p::StreamPtr> fabricNewStream(const ContextPtr& ctx, const p2p::PeerID& p,
                                         const std::vector<p2p::ProtocolID>& protos, const p2p::DialOptions& opts);
  // Delivers a stream from `from` to this host's handler (as the fabric does).
  Result<p2p::StreamPtr> deliver(const p2p::ProtocolID& proto, const std::shared_ptr<FakeConn>& localConn);

  // ---- records ----
  std::vector<ConnectCall> connects() const;
  std::vector<StreamOpen> streamOpens() const;
  std::vector<p2p::PeerID> backoffClears() const;
  std::set<std::string> tagsOf(const p2p::PeerID& p) const;
  bool hasHandler(const p2p::ProtocolID& proto) const;
  // The expiry of an address in the book; nullopt when absent or expired.
  std::optional<MonoTime> addrExpiry(const p2p::PeerID& p, const p2p::Multiaddr& a) const;
  bool closed() const;

  // ---- p2p::Host ----
  p2p::PeerID ID() const override { return id_; }
  std::vector<p2p::Multiaddr> Addrs() const override;
  p2p::Network& Net() override { return *this; }
  p2p::AddrBook& Peerstore() override { return *this; }
  p2p::ConnManager& ConnMgr() override { return *this; }
  void SetStreamHandler(const p2p::ProtocolID& proto, StreamHandler h) override;
  void RemoveStreamHandler(const p2p::ProtocolID& proto) override;
  Result<p2p::StreamPtr> NewStream(const ContextPtr& ctx, const p2p::PeerID& p,
                                   const std::vector<p2p::ProtocolID>& protos,
                                   const p2p::DialOptions& opts = {}) override;
  Error Connect(const ContextPtr& ctx, const p2p::AddrInfo& ai, const p2p::DialOptions& opts = {}) override;
  Result<p2p::Reservation> Reserve(const ContextPtr& ctx, const p2p::AddrInfo& relay) override;
  Error Close() override;

  // ---- p2p::Network ----
  std::vector<p2p::ConnPtr> Conns() const override;
  std::vector<p2p::ConnPtr> ConnsToPeer(const p2p::PeerID& p) const override;
  p2p::Connectedness ConnectednessTo(const p2p::PeerID& p) const override;
  Error ClosePeer(const p2p::PeerID& p) override;
  void ClearBackoff(const p2p::PeerID& p) override;
  NotifierID Notify(p2p::ConnNotifier n) override;
  void StopNotify(NotifierID id) override;
  std::size_t notifierCount() const;

  // ---- p2p::AddrBook ----
  void AddAddrs(const p2p::PeerID& p, const std::vector<p2p::Multiaddr>& addrs, Duration ttl) override;
  void SetAddrs(const p2p::PeerID& p, const std::vector<p2p::Multiaddr>& addrs, Duration ttl) override;
  void ClearAddrs(const p2p::PeerID& p) override;
  std::vector<p2p::Multiaddr> Addrs(const p2p::PeerID& p) const override;

  // ---- p2p::ConnManager ----
  void Protect(const p2p::PeerID& p, const std::string& tag) override;
  bool Unprotect(const p2p::PeerID& p, const std::string& tag) override;
  bool IsProtected(const p2p::PeerID& p, const std::string& tag) const override;

  // Called by FakeConn::Close.
  void connClosed(const std::shared_ptr<FakeConn>& c);
  void fireConnected(const p2p::ConnPtr& c);

 private:
  MonoTime expiryFor(Duration ttl) const;

  p2p::PeerID id_;
  Clock& clock_;
  FakeFabric* fabric_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<p2p::Multiaddr> addrs_;
  std::map<p2p::ProtocolID, StreamHandler> handlers_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::map<NotifierID, p2p::ConnNotifier> notifiers_;
  NotifierID nextNotifier_ = 1;
  std::map<p2p::PeerID, std::vector<std::pair<p2p::Multiaddr, MonoTime>>> book_;
  std::map<p2p::PeerID, std::set<std::string>> tags_;
  std::vector<ConnectCall> connects_;
  std::vector<StreamOpen> opens_;
  std::vector<p2p::PeerID> backoff_;
  int nextConn_ = 1;
};

// A fresh Ed25519 peer ID.
p2p::PeerID newPeerID();
p2p::Multiaddr ma(const std::string& text);

}  // namespace lk::core::test
