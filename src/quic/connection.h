#pragma once
// One QUIC connection as applications use it: blocking calls with deadlines
// or Contexts over a ConnectionEngine. The engine is guarded by the
// connection's lock; its endpoint's loop feeds it datagrams and timers and
// sends what it writes. Application threads take the same lock, change the
// engine, and ask the loop to run the connection when there is something to
// send; once the connection is established they send what they queued
// themselves. Lock order: a connection's lock, then its endpoint's.
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "quic/engine.h"
#include "quic/errors.h"
#include "quic/rx_queue.h"
#include "quic/settings.h"
#include "quic/transport_params.h"
#include "quic/tx_batch.h"

namespace lk::quic {

class Endpoint;
class Stream;

inline Time Now() { return std::chrono::steady_clock::now(); }

// Stands in for a stream reader while it waits (Stream::ReadOrSink): takes up
// to len bytes without blocking and returns how many it took.
using ReadSink = std::function<std::size_t(const std::uint8_t* data, std::size_t len)>;
// The other direction of a sinking reader's stream, for request/response
// traffic: after the sink took bytes, the endpoint's loop asks it for an
// answer for a short while (kReplyWindow, kAnswerWindow) instead of letting a
// thread be woken for it. Takes up to room bytes into buf without blocking
// and returns how many (0: none now); they are written to the stream as a
// Write would. Once a window closes the loop stops asking and says so with
// one call without a buffer (buf null, room 0, the result ignored), unless
// the read call returned first; a later sink opens a new window. Called on
// the loop thread with the connection's lock held: it must not block nor call
// into this connection, and it must keep its bytes in order with the
// stream's other writes (the writing thread and it take turns).
using ReplySource = std::function<std::size_t(std::uint8_t* buf, std::size_t room)>;
// How long after a sink took bytes the loop keeps asking that stream's reply
// source, polling instead of sleeping meanwhile: a local service answers
// after its own wake-up, 30-80 us on a virtual machine whose idle CPUs halt.
constexpr auto kReplyWindow = std::chrono::microseconds(100);
// How long after a reply source gave bytes the loop keeps polling. What comes
// next is the far side's answer, which crosses both ends' loops and local
// sockets: 16 KiB each way through two nodes on one host takes 100-150 us,
// more on a loaded machine. A window shorter than that lets the loop fall
// asleep just before the answer arrives, and waking it costs as much again.
// A window is never shortened by a later sink; past it the loop sleeps, so a
// quiet stream costs no CPU.
constexpr auto kAnswerWindow = std::chrono::microseconds(250);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Made by the endpoint; the engine is not started yet.
  Connection(std::shared_ptr<Endpoint> ep, std::unique_ptr<ConnectionEngine> engine);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Blocks until the handshake is complete (true) or the connection failed.
  bool WaitHandshake(Time deadline, QuicError* err, const lk::ContextPtr& ctx = nullptr);

  // Each blocking call takes a deadline or a Context (whose end, by cancel or
  // deadline, ends the wait with a Canceled error).
  std::shared_ptr<Stream> OpenStream(Time deadline, QuicError* err);
  std::shared_ptr<Stream> OpenUniStream(Time deadline, QuicError* err);
  std::shared_ptr<Stream> AcceptStream(Time deadline, QuicError* err);
  std::shared_ptr<Stream> AcceptUniStream(Time deadline, QuicError* err);
  std::shared_ptr<Stream> OpenStream(const lk::ContextPtr& ctx, QuicError* err);
  std::shared_ptr<Stream> OpenUniStream(const lk::ContextPtr& ctx, QuicError* err);
  std::shared_ptr<Stream> AcceptStream(const lk::ContextPtr& ctx, QuicError* err);
  std::shared_ptr<Stream> AcceptUniStream(const lk::ContextPtr& ctx, QuicError* err);

  // RFC 9221 datagrams (only when both sides enabled them). Send blocks while
  // the send queue is full; arrivals beyond the receive queue are dropped.
  QuicError SendDatagram(const std::uint8_t* data, std::size_t len, Time deadline = kNoDeadline);
  // Queues a burst in order as SendDatagram would one by one, under one
  // taking of the lock, then sends it from the calling thread (as stream
  // writes do) instead of waking the loop. *queued counts those queued before
  // an error stopped it; the error is the next datagram's own.
  QuicError SendDatagrams(const std::string_view* datagrams, std::size_t n, Time deadline, std::size_t* queued);
  std::vector<std::uint8_t> ReceiveDatagram(Time deadline, QuicError* err);
  std::vector<std::uint8_t> ReceiveDatagram(const lk::ContextPtr& ctx, QuicError* err);
  // Waits as ReceiveDatagram does for the first datagram, then moves every
  // one waiting (at most max in all) to the end of *out under the same taking
  // of the lock: one wake-up of the reader serves a whole burst. Returns how
  // many; 0 with *err set when the wait failed.
  std::size_t ReceiveDatagrams(const lk::ContextPtr& ctx, std::vector<std::vector<std::uint8_t>>* out,
                               std::size_t max, QuicError* err);
  std::size_t MaxDatagramSize() const;
  // With Settings::datagramsNeedReader, received datagrams are kept only
  // while at least one reader is attached: attach before the peer may send
  // what must be read. The last detach drops those still waiting.
  void AttachDatagramReader();
  void DetachDatagramReader();

  // Closes with an application error code; streams and waiters fail at once.
  void CloseWithError(std::uint64_t code, const std::string& reason);
  // The closing error, empty while open.
  QuicError Err() const;
  // Blocks until the connection has ended (closed, drained or timed out).
  bool WaitClosed(Time deadline);

  bool IsClient() const { return isClient_; }
  // The settings the connection was made with (fixed from then on).
  const Settings& Config() const { return e_->Config(); }
  std::string Alpn() const;
  std::vector<std::vector<std::uint8_t>> PeerCertificates() const;
  TransportParams PeerParams() const;
  sockaddr_storage RemoteAddr() const;

  using Stats = ConnectionEngine::Stats;
  Stats GetStats() const;

  // Whether the connection moved to a new, validated peer address.
  bool Migrated() const;
  const ConnectionId& OriginalDcid() const { return originalDcid_; }

 private:
  friend class Stream;
  friend class Endpoint;
  // Tests hold the connection as a busy application thread would.
  friend struct ConnectionTestAccess;

  // Asks the endpoint's loop to run this connection soon (after the
  // application queued something to send). Called with mu_ held.
  void KickLocked();
  // After an application call changed the engine: wakes its waiters and sends
  // what it has to send, from the calling thread once the connection is
  // established (the lock is let go during the send and held again after),
  // else through the loop.
  void FlushLocked(std::unique_lock<std::mutex>& l);
  // Wakes the waiters the engine asked for. Called with mu_ held.
  void NotifyLocked();
  // Wakes the threads blocked on a stream whose call would now return;
  // without `sinks`, not readers that wait with a sink (the loop's
  // RunSinksLocked serves those). Called with mu_ held.
  void WakeStreamWaitersLocked(bool sinks = true);
  struct StreamWaiter;
  // Blocks as w (one stream's read or write) until woken or the deadline.
  void WaitStream(std::unique_lock<std::mutex>& l, StreamWaiter& w, Time deadline);
  // Hands the received datagrams waiting in rxq_ to the engine. Called with mu_ held.
  void DrainReceivedLocked();
  // Passes the data of streams whose reader waits with a sink to the sink.
  // Called by the endpoint's loop with mu_ held, after it handed the engine
  // its datagrams and before its write pass (which sends the window updates
  // the reads made).
  void RunSinksLocked(Time now);
  // Asks the reply sources of sinking readers whose window is open for
  // their answers and writes them to their streams; true when one was
  // written (the loop then runs the connection to send it). Called by the
  // endpoint's loop with mu_ held.
  bool PollRepliesLocked(Time now);
  std::shared_ptr<Stream> MakeStream(std::uint64_t id);

  std::size_t StreamRead(std::uint64_t id, std::uint8_t* buf, std::size_t n, QuicError* err);
  std::size_t StreamReadOrSink(std::uint64_t id, std::uint8_t* buf, std::size_t n, const ReadSink& sink,
                               const ReplySource* reply, QuicError* err);
  // Both reads: without a sink the reader just waits for data.
  std::size_t StreamReadImpl(std::uint64_t id, std::uint8_t* buf, std::size_t n, const ReadSink* sink,
                             const ReplySource* reply, QuicError* err);
  std::size_t StreamWrite(std::uint64_t id, const std::uint8_t* buf, std::size_t n, QuicError* err);
  std::size_t StreamTryRead(std::uint64_t id, std::uint8_t* buf, std::size_t n, QuicError* err);
  void StreamWatchReadable(std::uint64_t id, std::function<void()> f);
  // Calls the read watches whose streams became readable. Called with mu_ held.
  void FireReadWatchesLocked();
  QuicError StreamCloseWrite(std::uint64_t id);
  void StreamReset(std::uint64_t id, std::uint64_t code);
  void StreamStopSending(std::uint64_t id, std::uint64_t code);
  void StreamSetDeadline(std::uint64_t id, Time rd, Time wd, bool setR, bool setW);
  std::shared_ptr<Stream> OpenStreamImpl(bool bidi, Time deadline, const lk::ContextPtr& ctx, QuicError* err);
  std::shared_ptr<Stream> AcceptImpl(bool bidi, Time deadline, const lk::ContextPtr& ctx, QuicError* err);
  std::vector<std::uint8_t> ReceiveDatagramImpl(Time deadline, const lk::ContextPtr& ctx, QuicError* err);
  // Waits until take() (called with mu_ held) finds datagrams: true, or false
  // with *err set when the wait ended first.
  template <typename Take>
  bool WaitDatagrams(Time deadline, const lk::ContextPtr& ctx, QuicError* err, Take take);

  std::shared_ptr<Endpoint> ep_;
  const bool isClient_;
  const ConnectionId originalDcid_;

  mutable std::mutex mu_;
  // appCv_: handshake, streams to open or accept, the end; dgramCv_: datagrams.
  std::condition_variable appCv_, dgramCv_;
  // A thread blocked in one stream's read or write, woken on its own so that
  // data for one stream does not wake every other waiter of the connection.
  struct StreamWaiter {
    StreamWaiter(std::uint64_t i, bool w) : id(i), write(w) {}
    std::uint64_t id;
    bool write;
    std::condition_variable cv;
    // A reader waiting in ReadOrSink: the loop reads into buf[0, n) for it
    // and offers the bytes to sink; done once the sink left some (got of
    // them, at buf's start) or the read failed or ended (err).
    const ReadSink* sink = nullptr;
    // Polled by the loop until replyUntil (see ReplySource); buf serves it
    // while the sink holds nothing back.
    const ReplySource* reply = nullptr;
    Time replyUntil{};
    bool replyOpen = false;  // asked since its last sink; told when that ends
    std::uint8_t* buf = nullptr;
    std::size_t n = 0, got = 0;
    bool done = false;
    QuicError err;
  };
  std::vector<StreamWaiter*> streamWaiters_;  // guarded by mu_
  std::size_t datagramReaders_ = 0;           // guarded by mu_
  std::size_t sinkWaiters_ = 0;               // guarded by mu_
  std::map<std::uint64_t, std::function<void()>> readWatches_;  // guarded by mu_
  // The latest open reply window of this connection's waiters; guarded by mu_.
  Time replyUntil_{};
  std::unique_ptr<ConnectionEngine> e_;  // guarded by mu_
  // Packets must leave in the order the engine numbered them: a peer that
  // sees a later packet first may take the earlier ones for lost. One thread
  // at a time sends this connection's packets (the loop, or an application
  // thread sending for itself); a thread that builds packets meanwhile hands
  // them over instead of sending or waiting, and the sender sends them after
  // its own before it gives the role up (Endpoint::SendInOrder).
  // Claims the role for the caller (false: it sends tx itself, then calls
  // SendInOrder) or moves tx's packets to the sender (true). Called with mu_
  // held, right after building tx, so that the order of building is kept.
  bool HandOffLocked(TxBatch& tx);
  // Guards sending_ and unsent_; taken after mu_ or alone, held only briefly.
  std::mutex unsentMu_;
  bool sending_ = false;
  std::vector<TxBatch::Entry> unsent_;
  std::vector<RxQueue::Packet> rxBatch_;  // guarded by mu_

  // Filled by the endpoint's reader without mu_; drained under mu_.
  RxQueue rxq_;
  const std::shared_ptr<ConnectionTracer> tracer_;

  // Set by application threads, cleared by the loop when it runs the connection.
  std::atomic<bool> kicked_{false};
  // The engine's next deadline: written under mu_ by whoever ran the engine
  // last, read by the loop to arm its timer.
  std::atomic<Time> next_{kNoDeadline};
  // Owned by the endpoint's loop thread.
  sockaddr_storage remote_{};
  bool handshakeReported_ = false, halfOpen_ = false, finishedReported_ = false;
};

class Stream {
 public:
  Stream(std::shared_ptr<Connection> c, std::uint64_t id) : c_(std::move(c)), id_(id) {}
  std::uint64_t Id() const { return id_; }
  // Reads up to n bytes; blocks until some arrive. 0 with err Eof at the end.
  std::size_t Read(std::uint8_t* buf, std::size_t n, QuicError* err) { return c_->StreamRead(id_, buf, n, err); }
  // Reads as Read does, but while the call waits, the data that arrives is
  // read into buf on the endpoint's loop thread and offered to sink there,
  // with the connection's lock held: the sink must not block nor call into
  // this connection. Bytes it takes are its own. The call returns once the
  // caller has something to do: bytes the sink left (moved to buf's start),
  // data that was already there, the end or an error. buf stays the loop's
  // until then.
  std::size_t ReadOrSink(std::uint8_t* buf, std::size_t n, const ReadSink& sink, QuicError* err) {
    return c_->StreamReadOrSink(id_, buf, n, sink, nullptr, err);
  }
  // As ReadOrSink; after the sink took bytes, the loop also takes this
  // stream's answer from reply for a short while (see ReplySource).
  std::size_t ReadOrSink(std::uint8_t* buf, std::size_t n, const ReadSink& sink, const ReplySource& reply,
                         QuicError* err) {
    return c_->StreamReadOrSink(id_, buf, n, sink, &reply, err);
  }
  // Reads what has arrived without waiting: 0 without *err when nothing has,
  // 0 with err Eof at the end.
  std::size_t TryRead(std::uint8_t* buf, std::size_t n, QuicError* err) { return c_->StreamTryRead(id_, buf, n, err); }
  // Calls f once when a read would not wait (data, the end, a reset, the
  // connection's end), at once when that is so already. f runs on the thread
  // that noticed it with the connection's lock held: it must not block nor
  // call into this connection. A later watch replaces an earlier one; Reset
  // and StopSending drop it.
  void WatchReadable(std::function<void()> f) { c_->StreamWatchReadable(id_, std::move(f)); }
  // Writes all n bytes unless an error or the deadline stops it; returns the bytes taken.
  std::size_t Write(const std::uint8_t* buf, std::size_t n, QuicError* err) { return c_->StreamWrite(id_, buf, n, err); }
  // Sends FIN after the buffered data.
  QuicError CloseWrite() { return c_->StreamCloseWrite(id_); }
  // Abandons sending with an application error code (RESET_STREAM).
  void Reset(std::uint64_t code) { c_->StreamReset(id_, code); }
  // Abandons reading (STOP_SENDING).
  void StopSending(std::uint64_t code) { c_->StreamStopSending(id_, code); }
  void SetDeadline(Time t) { c_->StreamSetDeadline(id_, t, t, true, true); }
  void SetReadDeadline(Time t) { c_->StreamSetDeadline(id_, t, t, true, false); }
  void SetWriteDeadline(Time t) { c_->StreamSetDeadline(id_, t, t, false, true); }
  Connection& Conn() { return *c_; }

 private:
  std::shared_ptr<Connection> c_;
  std::uint64_t id_;
};

}  // namespace lk::quic
