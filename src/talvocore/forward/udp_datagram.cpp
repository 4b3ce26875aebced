// UDP forwarding over QUIC datagrams: one receiver per peer connection that
// hands every datagram to its flow by flow ID, and the relays of both sides.
// The flow's stream stays open as its control channel; its end ends the flow.
#include <vector>

#include "talvocore/forward/manager.h"
#include "talvocore/forward/manager_internal.h"
#include "talvocore/forward/native_datagram.h"
#include "talvocore/forward/protocols.h"

namespace lk::forward {

namespace {

// Room for the header and at least a little payload.
constexpr std::size_t kMinDatagramSize = 44;
constexpr std::size_t kSocketBuffer = kMaxUDPPayload + 1;

Error sendDatagram(p2p::DatagramCapableConn& c, const ContextPtr& ctx, std::uint64_t flowID, std::string_view p) {
  auto d = buildNativeDatagram(static_cast<std::int64_t>(c.MaxDatagramSize()), flowID, p);
  if (!d.ok()) return d.error();
  return c.SendDatagram(ctx, *d);
}

// Reads and discards everything on a flow's stream until it ends.
void drainStream(p2p::Stream& s) {
  std::uint8_t buf[512];
  for (;;) {
    auto r = s.Read(buf, sizeof buf);
    if (!r.ok() || *r == 0) return;
  }
}

// Writes the payloads of one burst popped from a flow's queue to a local
// socket (to `to`, or on the connected socket when null). All of them were
// written unless `all` is false, which means the socket failed.
struct BurstWritten {
  std::size_t sent = 0;
  std::int64_t bytes = 0;
  bool all = false;
};
BurstWritten writeBurst(UdpSocket& sock, const Bytes* batch, std::size_t n, std::vector<std::string_view>& payloads,
                        const SockAddr* to) {
  payloads.clear();
  for (std::size_t i = 0; i < n; i++) payloads.push_back(std::string_view(batch[i]).substr(kDatagramHeaderSize));
  auto w = sock.sendBatch(payloads.data(), payloads.size(), to);
  BurstWritten r;
  r.sent = w.ok() ? *w : 0;
  for (std::size_t i = 0; i < r.sent; i++) r.bytes += static_cast<std::int64_t>(payloads[i].size());
  r.all = r.sent == payloads.size();
  return r;
}

// Sends runs of one flow's payloads as its datagrams, the run in one call;
// each payload that is refused (too large, connection gone) is one dropped
// packet. Waits for room in the connection's send queue, or (`wait` false)
// takes only what it has room for now.
class FlowSender {
 public:
  FlowSender(p2p::DatagramCapableConn& conn, std::uint64_t flowID) : conn_(conn), flowID_(flowID) {}
  struct Sent {
    std::size_t taken = 0;  // the first `taken` payloads of the run are sent or dropped
    std::int64_t bytes = 0, dropped = 0;
  };
  Sent send(const ContextPtr& ctx, const Bytes* run, std::size_t n, bool wait) {
    Sent r;
    datagrams_.clear();
    from_.clear();
    refused_.clear();
    auto max = static_cast<std::int64_t>(conn_.MaxDatagramSize());
    for (std::size_t i = 0; i < n; i++) {
      auto d = buildNativeDatagram(max, flowID_, run[i]);
      if (!d.ok()) {
        refused_.push_back(i);
        continue;
      }
      datagrams_.push_back(std::move(*d));
      from_.push_back(i);
    }
    views_.assign(datagrams_.begin(), datagrams_.end());
    std::size_t done = 0;
    while (done < views_.size()) {
      std::size_t sent = 0;
      Error e = wait ? conn_.SendDatagrams(ctx, views_.data() + done, views_.size() - done, &sent)
                     : conn_.TrySendDatagrams(views_.data() + done, views_.size() - done, &sent);
      for (std::size_t i = done; i < done + sent; i++)
        r.bytes += static_cast<std::int64_t>(views_[i].size() - kDatagramHeaderSize);
      done += sent;
      if (e) {
        r.dropped++;
        done++;
      } else if (!wait && done < views_.size()) {
        break;  // no room now: the rest is the caller's
      }
    }
    r.taken = done == views_.size() ? n : from_[done];
    for (std::size_t i : refused_) r.dropped += i < r.taken ? 1 : 0;
    return r;
  }

 private:
  p2p::DatagramCapableConn& conn_;
  std::uint64_t flowID_;
  std::vector<Bytes> datagrams_;
  std::vector<ByteView> views_;
  std::vector<std::size_t> from_, refused_;  // indexes into the run
};

// Writes a flow's received datagrams with `write` until the relay ends:
// the bursts this thread pops, and, while it has nothing in hand, the runs
// the connection's receiver writes itself. Ends the relay, and returns once
// no run is being written through it.
using RunWriter = std::function<void(const Bytes* run, std::size_t n, std::vector<std::string_view>& payloads)>;
void writeQueueUntilEnd(PacketQueue& queue, const ContextPtr& relay, const RunWriter& write) {
  std::vector<std::string_view> directPayloads;
  queue.setDirect([&](Bytes* run, std::size_t n) -> std::size_t {
    if (relay->done()) return 0;
    write(run, n, directPayloads);
    return n;
  });
  std::vector<Bytes> batch;
  std::vector<std::string_view> payloads;
  while (!relay->done() && queue.popBatch(*relay, batch, kDatagramQueue)) {
    write(batch.data(), batch.size(), payloads);
    batch.clear();
  }
  relay->cancel();
  queue.clearDirect();
}

}  // namespace

std::shared_ptr<p2p::DatagramCapableConn> nativeDatagramConn(const p2p::ConnPtr& c) {
  if (!c || c->IsClosed() || isRelayed(*c)) return nullptr;
  auto d = std::dynamic_pointer_cast<p2p::DatagramCapableConn>(c);
  if (!d || d->MaxDatagramSize() <= kMinDatagramSize) return nullptr;
  return d;
}

Result<Manager::DatagramRegistration> Manager::registerDatagram(const p2p::ConnPtr& conn, std::uint64_t flowID) {
  auto dc = nativeDatagramConn(conn);
  if (!dc || flowID == 0) return Error::New("no direct QUIC datagram transport");
  std::lock_guard<std::mutex> lock(dgramMu_);
  if (ctx_->done()) return errNetClosed();
  std::shared_ptr<datagramReceiver> r;
  bool fresh = false;
  if (auto it = dgrams_.find(conn.get()); it != dgrams_.end()) {
    r = it->second;
  } else {
    r = std::make_shared<datagramReceiver>();
    r->connRef = conn;
    r->conn = dc;
    r->ctx = Context::withCancel(ctx_);
    r->done = Context::withCancel(Context::background());
    dgrams_[conn.get()] = r;
    // The connection keeps datagrams only while it has a reader: from here
    // on, before this side answers or sends anything that makes the peer
    // send on the flow. What came before is dropped, as a datagram for a
    // flow not registered yet is.
    dc->AttachDatagramReader();
    fresh = true;
  }
  auto q = std::make_shared<PacketQueue>(kDatagramQueue);
  {
    std::lock_guard<std::mutex> flowLock(r->mu);
    if (r->flows.count(flowID)) return Error::New("duplicate UDP flow ID");
    r->flows[flowID] = q;
  }
  // Started once the flow is in the map, so that its first datagrams find it.
  if (fresh) {
    if (Error e = tasks_.spawn([this, r] { readLoop(r); })) {
      // No reader for the connection: undone as readLoop's end undoes it,
      // and the flow is refused.
      r->ctx->cancel();
      dc->DetachDatagramReader();
      dgrams_.erase(conn.get());
      r->done->cancel();
      return wrapf("UDP datagram reader", e);
    }
  }
  DatagramRegistration reg;
  reg.conn = dc;
  reg.flowID = flowID;
  reg.queue = q;
  reg.receiverDone = r->done;
  std::weak_ptr<datagramReceiver> weak = r;
  reg.unregister = onceFn([weak, flowID, q] {
    if (auto rr = weak.lock()) {
      std::lock_guard<std::mutex> l(rr->mu);
      auto it = rr->flows.find(flowID);
      if (it != rr->flows.end() && it->second == q) rr->flows.erase(it);
    }
  });
  return reg;
}

void Manager::readLoop(std::shared_ptr<datagramReceiver> r) {
  if (opt_.beforeDatagramRead) opt_.beforeDatagramRead();
  std::vector<Bytes> burst;
  std::vector<std::uint64_t> flowIDs;
  struct Run {
    std::shared_ptr<PacketQueue> queue;
    std::size_t begin, end;  // in burst
  };
  std::vector<Run> runs;
  for (;;) {
    // Each wake-up takes every datagram waiting; a run of one flow's
    // datagrams goes to its queue at once.
    burst.clear();
    auto got = r->conn->ReceiveDatagrams(r->ctx, burst, kDatagramQueue);
    if (!got.ok()) break;
    flowIDs.clear();
    std::size_t kept = 0;
    for (Bytes& d : burst) {
      auto parsed = parseNativeDatagram(d);
      if (!parsed) continue;
      flowIDs.push_back(parsed->FlowID);
      // The whole datagram goes to the queue; the relay skips the header.
      if (&burst[kept] != &d) burst[kept] = std::move(d);
      kept++;
    }
    // The queues are looked up under the lock and offered to after it (an
    // offer may write a run to its flow's socket).
    runs.clear();
    {
      std::lock_guard<std::mutex> lock(r->mu);
      for (std::size_t i = 0; i < kept;) {
        std::size_t j = i + 1;
        while (j < kept && flowIDs[j] == flowIDs[i]) j++;
        if (auto it = r->flows.find(flowIDs[i]); it != r->flows.end()) runs.push_back({it->second, i, j});
        i = j;
      }
    }
    std::uint64_t dropped = 0;
    for (const Run& run : runs) dropped += (run.end - run.begin) - run.queue->offerRun(&burst[run.begin], run.end - run.begin);
    if (dropped > 0) datagramQueueDrops_.fetch_add(dropped, std::memory_order_relaxed);
  }
  r->ctx->cancel();
  r->conn->DetachDatagramReader();
  {
    std::lock_guard<std::mutex> lock(dgramMu_);
    auto it = dgrams_.find(r->connRef.get());
    if (it != dgrams_.end() && it->second == r) dgrams_.erase(it);
  }
  r->done->cancel();
}

void Manager::runNativeClientUDP(const p2p::StreamPtr& stream, const std::shared_ptr<UdpSocket>& sock,
                                 const std::shared_ptr<udpFlow>& flow, const DatagramRegistration& reg,
                                 const SessionPtr& s) {
  ContextPtr relay = Context::withCancel(ctx_);
  std::atomic<std::int64_t> last{monoNanos(clock_)};
  p2p::ConnPtr pc = stream->Connection();
  auto queue = reg.queue;
  relay->onDone([flow, queue] {
    flow->send.wake();
    queue->wake();
  });
  auto doneCb = reg.receiverDone->onDone([relay] { relay->cancel(); });
  {
    ScopedThread watcher([&] {
      drainStream(*stream);
      relay->cancel();
      s->stop();
    });
    auto account = [&](const FlowSender::Sent& r) {
      if (r.dropped > 0) s->dropped.fetch_add(r.dropped, std::memory_order_relaxed);
      if (r.bytes > 0) {
        s->toRemote.fetch_add(r.bytes, std::memory_order_relaxed);
        last = monoNanos(clock_);
      }
    };
    // While the sender has nothing in hand, the forward's reader sends a run
    // itself, as far as the connection has room now.
    FlowSender direct(*reg.conn, reg.flowID);
    flow->send.setDirect([&](Bytes* run, std::size_t n) {
      FlowSender::Sent r = direct.send(relay, run, n, false);
      account(r);
      return r.taken;
    });
    ScopedThread sender([&] {
      FlowSender fs(*reg.conn, reg.flowID);
      std::vector<Bytes> batch;
      while (flow->send.popBatch(*relay, batch, kFlowQueue)) {
        account(fs.send(relay, batch.data(), batch.size(), true));
        batch.clear();
      }
    });
    Ticker ticker(clock_, opt_.timings.datagramTick, relay, [&] {
      return (pc && pc->IsClosed()) || monoNanos(clock_) - last.load() > opt_.timings.udpIdle.count();
    });
    // A helper the system refused: the flow ends here.
    if (watcher.startError() || sender.startError() || ticker.startError()) relay->cancel();
    // A failed send ends the relay.
    auto toLocal = [&](const Bytes* run, std::size_t n, std::vector<std::string_view>& payloads) {
      BurstWritten w = writeBurst(*sock, run, n, payloads, &flow->source);
      if (w.sent > 0) {
        s->fromRemote.fetch_add(w.bytes, std::memory_order_relaxed);
        last = monoNanos(clock_);
      }
      if (!w.all) relay->cancel();
    };
    writeQueueUntilEnd(*queue, relay, toLocal);
    flow->send.clearDirect();
    s->stop();  // closes the stream, ending the watcher
  }
  if (doneCb) reg.receiverDone->removeCallback(doneCb);
}

void Manager::runNativeServerUDP(const p2p::StreamPtr& stream, const std::shared_ptr<UdpSocket>& target,
                                 const DatagramRegistration& reg, const SessionPtr& s) {
  ContextPtr relay = Context::withCancel(ctx_);
  std::atomic<std::int64_t> last{monoNanos(clock_)};
  p2p::ConnPtr pc = stream->Connection();
  auto queue = reg.queue;
  relay->onDone([queue] { queue->wake(); });
  auto doneCb = reg.receiverDone->onDone([relay] { relay->cancel(); });
  auto idleFor = [&] { return monoNanos(clock_) - last.load(); };
  {
    ScopedThread watcher([&] {
      drainStream(*stream);
      relay->cancel();
      s->stop();
    });
    // Its end alone does not end the relay.
    ScopedThread fromTarget([&] {
      std::vector<char> buf(kSocketBuffer);
      for (;;) {
        auto r = target->recv(buf.data(), buf.size(), opt_.timings.datagramTick);
        if (!r.ok()) {
          if (r.error().Is(errIOTimeout()) && idleFor() < opt_.timings.udpIdle.count()) continue;
          return;
        }
        if (*r == 0 || *r >= buf.size()) {
          s->dropped.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (sendDatagram(*reg.conn, relay, reg.flowID, std::string_view(buf.data(), *r))) {
          s->dropped.fetch_add(1, std::memory_order_relaxed);
        } else {
          s->toRemote.fetch_add(static_cast<std::int64_t>(*r), std::memory_order_relaxed);
          last = monoNanos(clock_);
        }
        if (relay->done()) return;
      }
    });
    Ticker ticker(clock_, opt_.timings.datagramTick, relay, [&] {
      return (pc && pc->IsClosed()) || idleFor() > opt_.timings.udpIdle.count();
    });
    // A helper the system refused: the flow ends here.
    if (watcher.startError() || fromTarget.startError() || ticker.startError()) relay->cancel();
    // A datagram socket sends each payload whole or not at all; a failed
    // send is one dropped packet and ends the relay.
    auto toTarget = [&](const Bytes* run, std::size_t n, std::vector<std::string_view>& payloads) {
      BurstWritten w = writeBurst(*target, run, n, payloads, nullptr);
      if (w.sent > 0) {
        s->fromRemote.fetch_add(w.bytes, std::memory_order_relaxed);
        last = monoNanos(clock_);
      }
      if (!w.all) {
        s->dropped.fetch_add(1, std::memory_order_relaxed);
        relay->cancel();
      }
    };
    writeQueueUntilEnd(*queue, relay, toTarget);
    s->stop();  // closes the stream and the target socket
  }
  if (doneCb) reg.receiverDone->removeCallback(doneCb);
}

}  // namespace lk::forward
