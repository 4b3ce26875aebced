#pragma once
// One UDP socket shared by dialling and listening, and the driver of every
// connection on it. One loop thread owns the socket and the clock: it waits in
// epoll on the socket and an eventfd (application threads that queued
// something to send) until the earliest engine deadline (the wait's timeout,
// or a timerfd that application threads may bring forward), reads batches with
// recvmmsg, routes each datagram to its engine by destination connection ID,
// runs due timers, and sends what the engines wrote with sendmmsg and
// segmentation offload where the kernel has it. New Initial packets become
// incoming connections when the endpoint listens. The endpoint's lock guards
// the routing tables and queues; it is taken after a connection's lock, never
// before.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "quic/address.h"
#include "quic/address_validation.h"
#include "quic/engine.h"
#include "quic/errors.h"
#include "quic/packet.h"
#include "quic/settings.h"
#include "quic/socket_ops.h"
#include "quic/tx_batch.h"

namespace lk::quic {

class Connection;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Opens the socket on host:port ("127.0.0.1:0", "[::1]:4433", "0.0.0.0:0").
  static std::shared_ptr<Endpoint> Open(const std::string& hostPort, std::string* err);
  // The same with the socket calls given (tests inject errors through them).
  static std::shared_ptr<Endpoint> Open(const std::string& hostPort, std::string* err, SocketOps ops);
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
  // Closes every connection (with code 0) and the socket; joins the loop.
  void Close();

  std::uint16_t LocalPort() const { return port_; }
  const sockaddr_storage& LocalAddr() const { return local_; }
  int Fd() const { return fd_; }

  // The stateless reset token of one of this endpoint's connection IDs.
  void ResetToken(const ConnectionId& cid, std::uint8_t out[16]) const { ResetTokens()(cid, out); }

  // A connection has something to send: run it on the loop soon.
  void Kick(std::shared_ptr<Connection> c);
  // Writes and sends what c's engine has to send now, on the calling
  // application thread; l holds c's lock and is let go during the send (held
  // again on return), a few batches at most. Whatever needs the loop (a
  // larger backlog, connection ID changes, the end) is left to it. False when
  // the endpoint is closed.
  bool SendInline(Connection& c, std::unique_lock<std::mutex>& l);

 private:
  struct LoopFlag;
  struct RxSlot;
  Endpoint() = default;
  static void LoopMain(Endpoint* ep, std::shared_ptr<LoopFlag> flag);
  // One round of the loop; false when the endpoint is closing.
  bool LoopOnce();
  // One poll of the open reply windows; true when an answer is waiting to be
  // sent. Drops the windows that closed.
  bool PollReplies(Time now);
  void ReadSocket(std::vector<std::shared_ptr<Connection>>& touched);
  // Routes buf[off, off+len) to its connection's queue: one datagram, or
  // when len > segSize a run of segSize-byte segments with short headers and
  // one destination ID.
  void Deliver(packetBuffer* buf, std::size_t off, std::size_t len, std::size_t segSize, const sockaddr_storage& from,
               const PathSource& local, Time now, Ecn ecn, std::vector<std::shared_ptr<Connection>>& touched);
  // The connection routed by dcid, cached for the read being handled.
  Connection* Lookup(const ConnectionId& dcid);
  // c got a datagram in this read: drained after it and run in this round.
  void Queued(Connection* c, std::vector<std::shared_ptr<Connection>>& touched);
  std::shared_ptr<Connection> NewIncoming(std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                                          const PathSource& local, const PacketHeader& h, Time now);
  // Hands a connection its queued datagrams now unless an application thread
  // holds it (then its turn in the loop round does).
  void TryDrain(const std::shared_ptr<Connection>& c);
  // Hands a connection its queued datagrams, runs its due timers and its write
  // pass, then sends. Without `wait`, a connection that an application thread
  // holds is left for the next loop round (false), so that reading goes on.
  bool Service(const std::shared_ptr<Connection>& c, Time now, bool wait = true);
  // Sends what the engines wrote; the text of a send error that ends the
  // connection (empty when none).
  std::string Flush() { return Flush(tx_); }
  std::string Flush(TxBatch& tx);
  // Sends tx (the caller holds c's sending role, Connection::HandOffLocked),
  // then what other threads handed over meanwhile, in order, and gives the
  // role up; without `open` (the socket is gone) the packets are dropped.
  std::string SendInOrder(Connection& c, TxBatch& tx, bool open = true);
  // from: the source address to send from (unknown: the kernel chooses).
  std::string SendOne(const sockaddr_storage& to, const PathSource& from, const std::uint8_t* buf, std::size_t len,
                      std::size_t segSize, Ecn ecn = Ecn::NotEct);
  // The earliest deadline of the connections; Time::min() when one was
  // kicked and waits for its turn.
  Time NextDeadline();
  void ArmTimer();
  // Waits for the socket, a kick or the next deadline (loop thread). While a
  // connection's reply window is open (Connection::PollRepliesLocked) it
  // polls instead of sleeping, asking those connections' reply sources in
  // turn, and returns early (0 events) once one gave an answer, which then
  // goes out in the round that follows.
  int WaitEvents(epoll_event* evs, int max);
  // Brings the timer forward to t if it is armed later (any thread).
  void LowerTimer(Time t);
  void SetTimerLocked(Time t);
  // Ends every connection: with code 0 on Close, or with the socket's error.
  void ShutdownConnections(const std::string& socketError = "");
  ResetTokenFn ResetTokens() const;
  void SendVersionNegotiation(const sockaddr_storage& to, const PathSource& from, const PacketHeader& h);
  std::shared_ptr<Connection> DialImpl(const std::string& hostPort, const Settings& s, Time deadline,
                                       const lk::ContextPtr& ctx, QuicError* err);
  std::shared_ptr<Connection> AcceptImpl(Time deadline, const lk::ContextPtr& ctx, QuicError* err);

  SocketOps ops_;
  int fd_ = -1, epfd_ = -1, timerfd_ = -1, eventfd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_storage local_{};
  // Senders are the loop and application threads (SendInline); either turns
  // these off when the kernel refuses them.
  std::atomic<bool> gso_{false};
  // Outgoing ECN marks go on the wire (off by LK_QUIC_DISABLE_ECN, or when the
  // kernel refuses them).
  std::atomic<bool> ecnOut_{true};
  // Held shared by application threads while they send on fd_, exclusively
  // when the socket is closed.
  std::shared_mutex fdMu_;
  bool gro_ = false;  // reads may carry several datagrams of one flow
  // Bound to every address: each read's destination is read from its packet
  // information, and replies leave from it.
  bool pktinfo_ = false;
  std::uint8_t resetKey_[32] = {};
  RetryTokens retryTokens_;
  std::thread loop_;
  std::shared_ptr<LoopFlag> loopFlag_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;
  std::condition_variable acceptCv_;
  std::unordered_map<ConnectionId, std::shared_ptr<Connection>, ConnectionIdHash> routes_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<std::shared_ptr<Connection>> kicked_;
  std::deque<std::shared_ptr<Connection>> acceptQueue_;
  std::size_t halfOpen_ = 0;  // accepted connections still in their handshake
  bool listening_ = false;
  std::unique_ptr<Settings> listenSettings_;

  // Loop thread only.
  TxBatch tx_;
  std::string readError_;  // a read error that ends the endpoint
  std::unique_ptr<RxSlot[]> rxSlots_;
  std::vector<std::shared_ptr<Connection>> touched_;  // connections to run this round
  // The loop's next wake-up; lowered by application threads after they sent.
  std::mutex timerMu_;
  std::atomic<Time> armed_{Time::max()};
  // Whether the loop waits with epoll_pwait2's timeout (set once at Open);
  // without it every deadline arms the timerfd.
  bool pwait2_ = false;
  // Set by the loop from just before it reads the connections' deadlines and
  // kicks until its wait returns: only then do application threads wake it
  // or lower its timer.
  std::atomic<bool> sleeping_{false};
  // Connections that were held by an application thread at their turn.
  std::vector<std::shared_ptr<Connection>> busy_;
  // Connections with an open reply window, and when it closes.
  std::vector<std::pair<std::shared_ptr<Connection>, Time>> replying_;
  // Connections that received something in the read batch being handled.
  std::vector<std::shared_ptr<Connection>> inBatch_;
  // The route of the previous datagram of the read being handled.
  ConnectionId lastDcid_;
  std::shared_ptr<Connection> lastConn_;
  // A connection whose lock was waited for in vain during the read being
  // handled: its further packets do not wait again (the loop serves others).
  const Connection* busyInRead_ = nullptr;
};

}  // namespace lk::quic
