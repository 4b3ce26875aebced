#pragma once
// One UDP socket shared by dialling and listening. A receive thread reads
// batches of datagrams and routes each to its connection by destination
// connection ID; new Initial packets become incoming connections when the
// endpoint listens. Connections send on the same socket (with segmentation
// offload where the kernel offers it).
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "quic/errors.h"
#include "quic/packet.h"
#include "quic/settings.h"

namespace lk::quic {

class Connection;

// One received datagram in a pooled buffer.
struct RxPacket {
  static constexpr std::size_t kCap = 2048;
  std::uint8_t data[kCap];
  std::size_t len = 0;
  sockaddr_storage from{};
  Time rcvTime{};
};

std::string AddrString(const sockaddr_storage& a);
// Same family, address and port.
bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b);
bool ParseAddr(const std::string& hostPort, sockaddr_storage& out, std::string* err);

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Opens the socket on host:port ("127.0.0.1:0", "[::1]:4433", "0.0.0.0:0").
  static std::shared_ptr<Endpoint> Open(const std::string& hostPort, std::string* err);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Starts accepting connections with these settings (server TLS config).
  void Listen(const Settings& s);
  // Dials a server; blocks until the handshake completes, fails or the deadline.
  std::shared_ptr<Connection> Dial(const std::string& hostPort, const Settings& s, Time deadline, QuicError* err);
  std::shared_ptr<Connection> Dial(const lk::ContextPtr& ctx, const std::string& hostPort, const Settings& s,
                                   QuicError* err);
  // The next incoming connection whose handshake completed.
  std::shared_ptr<Connection> Accept(Time deadline, QuicError* err);
  std::shared_ptr<Connection> Accept(const lk::ContextPtr& ctx, QuicError* err);
  // Closes every connection (with code 0) and the socket; joins the threads.
  void Close();

  std::uint16_t LocalPort() const { return port_; }
  const sockaddr_storage& LocalAddr() const { return local_; }
  int Fd() const { return fd_; }

  // Used by connections.
  void AddRoute(const ConnectionId& cid, const std::shared_ptr<Connection>& c);
  void RemoveRoute(const ConnectionId& cid);
  // Sends len bytes as one datagram, or as several of segSize bytes each (the
  // last may be shorter). Returns false on a hard send error.
  bool Send(const sockaddr_storage& to, const std::uint8_t* buf, std::size_t len, std::size_t segSize);
  void ResetToken(const ConnectionId& cid, std::uint8_t out[16]) const;
  void Recycle(std::vector<RxPacket*>& pkts);
  void OnHandshakeDone(const std::shared_ptr<Connection>& c);
  void OnConnectionFinished(Connection* c);

 private:
  Endpoint() = default;
  void ReceiveLoop();
  void Route(RxPacket* p, std::vector<std::pair<Connection*, RxPacket*>>& out,
             std::vector<std::shared_ptr<Connection>>& keep);
  RxPacket* TakeBuffer();
  std::shared_ptr<Connection> DialImpl(const std::string& hostPort, const Settings& s, Time deadline,
                                       const lk::ContextPtr& ctx, QuicError* err);
  std::shared_ptr<Connection> AcceptImpl(Time deadline, const lk::ContextPtr& ctx, QuicError* err);
  void SendVersionNegotiation(const RxPacket& p, const PacketHeader& h);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_storage local_{};
  std::atomic<bool> gso_{false};
  std::uint8_t resetKey_[32] = {};
  std::thread rx_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;
  std::condition_variable acceptCv_;
  std::unordered_map<ConnectionId, std::shared_ptr<Connection>, ConnectionIdHash> routes_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::deque<std::shared_ptr<Connection>> acceptQueue_;
  std::unordered_set<Connection*> halfOpen_;  // accepted connections still in their handshake
  bool listening_ = false;
  std::unique_ptr<Settings> listenSettings_;

  std::mutex poolMu_;
  std::vector<RxPacket*> pool_;
  std::size_t allocated_ = 0;
};

}  // namespace lk::quic
