#pragma once
// In-memory peers for the forwarding tests: streams with half-close, reset,
// close and deadlines; connections that are direct (with QUIC datagrams) or
// relayed; and nodes on a shared network that open streams to each other and
// run the other side's handler on a thread of the network.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "p2p/host.h"
#include "talvocore/forward/forward_node.h"
#include "talvocore/forward/tasks.h"

namespace lk::forward::test {

// A new random peer ID.
p2p::PeerID newPeerID();

struct Pipe;

class MemStream : public p2p::Stream {
 public:
  MemStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, p2p::ConnPtr conn, p2p::ProtocolID proto);
  // Two joined ends.
  static std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> pair(p2p::ConnPtr a, p2p::ConnPtr b,
                                                                             p2p::ProtocolID proto);
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override;
  Error Write(const std::uint8_t* data, std::size_t len) override;
  Error CloseWrite() override;
  Error Close() override;
  void Reset() override;
  Error SetDeadline(MonoTime t) override;
  Error SetReadDeadline(MonoTime t) override;
  Error SetWriteDeadline(MonoTime t) override;
  p2p::ProtocolID Protocol() const override { return proto_; }
  p2p::ConnPtr Connection() const override { return conn_; }
  MonoTime Arrived() const override { return made_; }

  bool wasReset() const;

 private:
  std::shared_ptr<Pipe> in_, out_;
  p2p::ConnPtr conn_;
  p2p::ProtocolID proto_;
  MonoTime made_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> readDeadline_{0};   // steady nanoseconds, 0 = none
  std::atomic<std::int64_t> writeDeadline_{0};
};

enum class ConnKind { DirectDatagrams, DirectNoDatagrams, Relayed };

class FakeConn : public p2p::Conn, public p2p::DatagramCapableConn {
 public:
  FakeConn(p2p::PeerID local, p2p::PeerID remote, ConnKind kind);
  static std::pair<std::shared_ptr<FakeConn>, std::shared_ptr<FakeConn>> pair(const p2p::PeerID& a,
                                                                           const p2p::PeerID& b, ConnKind kind);

  std::string ID() const override { return id_; }
  p2p::PeerID RemotePeer() const override { return remote_; }
  p2p::Multiaddr RemoteMultiaddr() const override { return remoteAddr_; }
  p2p::Multiaddr LocalMultiaddr() const override { return remoteAddr_; }
  WallTime Opened() const override { return opened_; }
  bool Limited() const override { return false; }
  bool IsClosed() const override;
  Error Close() override;  // closes both ends

  Error SendDatagram(const ContextPtr& ctx, ByteView payload) override;
  Result<Bytes> ReceiveDatagram(const ContextPtr& ctx) override;
  Error SetDatagramReadDeadline(MonoTime) override { return {}; }
  std::size_t MaxDatagramSize() const override { return maxDatagram_; }
  // As the host's direct connections, keeps datagrams only while a reader
  // is attached.
  void AttachDatagramReader() override;
  void DetachDatagramReader() override;

  // Delivers raw bytes as if the peer had sent them (foreign datagrams).
  void inject(Bytes d);
  std::atomic<int> datagramsArrived{0};  // kept or not
  void setMaxDatagram(std::size_t n) { maxDatagram_ = n; }
  std::size_t quicLimit = 1243;  // datagrams above this fail like the QUIC layer before path MTU discovery

 private:
  void closeLocal();
  std::string id_;
  p2p::PeerID local_, remote_;
  p2p::Multiaddr remoteAddr_;
  WallTime opened_;
  std::atomic<std::size_t> maxDatagram_;
  std::weak_ptr<FakeConn> peer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> inbox_;
  int readers_ = 0;
  bool closed_ = false;
};

class FakeNet;

class FakeNode : public ForwardNode {
 public:
  FakeNode(FakeNet& net, p2p::PeerID id) : net_(net), id_(std::move(id)) {}
  bool Ready() const override { return true; }
  bool IsPaired(const std::string& peerID) const override;
  Error Dial(const ContextPtr& ctx, const std::string& peerID) override;
  Result<p2p::StreamPtr> OpenPeerStream(const ContextPtr& ctx, const std::string& peerID,
                                        const p2p::ProtocolID& proto) override;
  void SetStreamHandler(const p2p::ProtocolID& proto, p2p::Host::StreamHandler h) override;
  void RemoveStreamHandler(const p2p::ProtocolID& proto) override;

  void pair(const std::string& peerID);
  void unpair(const std::string& peerID);
  p2p::Host::StreamHandler handler(const p2p::ProtocolID& proto) const;
  bool hasHandler(const p2p::ProtocolID& proto) const { return handler(proto) != nullptr; }
  std::string idText() const { return id_.toString(); }
  const p2p::PeerID& id() const { return id_; }
  std::atomic<int> streamsOpened{0};
  // Runs before every stream this node opens (tests hold streams back with it).
  std::function<void()> beforeOpen;

 private:
  FakeNet& net_;
  p2p::PeerID id_;
  mutable std::mutex mu_;
  std::set<std::string> paired_;
  std::map<p2p::ProtocolID, p2p::Host::StreamHandler> handlers_;
};

class FakeNet {
 public:
  ~FakeNet();
  std::shared_ptr<FakeNode> addNode();
  // Pairs two nodes both ways.
  static void pairBoth(FakeNode& a, FakeNode& b);
  void setKind(ConnKind k) { kind_ = k; }
  void setOffline(const std::string& peerID, bool off);
  // The connection a -> b (made on first use).
  std::shared_ptr<FakeConn> conn(const FakeNode& a, const FakeNode& b);
  // Closes the connection between a and b; the next stream makes a new one.
  void closeConn(const FakeNode& a, const FakeNode& b);

 private:
  friend class FakeNode;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<FakeNode>> nodes_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<FakeConn>> conns_;
  std::set<std::string> offline_;
  ConnKind kind_ = ConnKind::DirectDatagrams;
  TaskGroup handlers_;
};

}  // namespace lk::forward::test
