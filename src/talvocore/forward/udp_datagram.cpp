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
BurstWritten writeBurst(UdpSocket& sock, const std::vector<Bytes>& batch, std::vector<std::string_view>& payloads,
                        const SockAddr* to) {
  payloads.clear();
  for (const Bytes& d : batch) payloads.push_back(std::string_view(d).substr(kDatagramHeaderSize));
  auto w = sock.sendBatch(payloads.data(), payloads.size(), to);
  BurstWritten r;
  r.sent = w.ok() ? *w : 0;
  for (std::size_t i = 0; i < r.sent; i++) r.bytes += static_cast<std::int64_t>(payloads[i].size());
  r.all = r.sent == payloads.size();
  return r;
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
  if (auto it = dgrams_.find(conn.get()); it != dgrams_.end()) {
    r = it->second;
  } else {
    r = std::make_shared<datagramReceiver>();
    r->connRef = conn;
    r->conn = dc;
    r->ctx = Context::withCancel(ctx_);
    r->done = Context::withCancel(Context::background());
    dgrams_[conn.get()] = r;
    tasks_.spawn([this, r] { readLoop(r); });
  }
  std::lock_guard<std::mutex> flowLock(r->mu);
  if (r->flows.count(flowID)) return Error::New("duplicate UDP flow ID");
  auto q = std::make_shared<PacketQueue>(kDatagramQueue);
  r->flows[flowID] = q;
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
  std::vector<Bytes> burst;
  std::vector<std::uint64_t> flowIDs;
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
    std::uint64_t dropped = 0;
    std::lock_guard<std::mutex> lock(r->mu);
    for (std::size_t i = 0; i < kept;) {
      std::size_t j = i + 1;
      while (j < kept && flowIDs[j] == flowIDs[i]) j++;
      auto it = r->flows.find(flowIDs[i]);
      if (it != r->flows.end()) dropped += (j - i) - it->second->offerRun(&burst[i], j - i);
      i = j;
    }
    if (dropped > 0) datagramQueueDrops_.fetch_add(dropped, std::memory_order_relaxed);
  }
  r->ctx->cancel();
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
    ScopedThread sender([&] {
      std::vector<Bytes> batch, datagrams;
      std::vector<ByteView> views;
      while (flow->send.popBatch(*relay, batch, kFlowQueue)) {
        // The burst goes to the connection in one call; each payload that is
        // refused (too large, connection gone) is one dropped packet.
        std::int64_t dropped = 0;
        auto max = static_cast<std::int64_t>(reg.conn->MaxDatagramSize());
        for (const Bytes& p : batch) {
          auto d = buildNativeDatagram(max, reg.flowID, p);
          if (d.ok()) datagrams.push_back(std::move(*d));
          else dropped++;
        }
        views.assign(datagrams.begin(), datagrams.end());
        std::size_t done = 0;
        std::int64_t bytes = 0;
        while (done < views.size()) {
          std::size_t sent = 0;
          Error e = reg.conn->SendDatagrams(relay, views.data() + done, views.size() - done, &sent);
          for (std::size_t i = done; i < done + sent; i++)
            bytes += static_cast<std::int64_t>(views[i].size() - kDatagramHeaderSize);
          done += sent;
          if (e) {
            dropped++;
            done++;
          }
        }
        batch.clear();
        datagrams.clear();
        if (dropped > 0) s->dropped.fetch_add(dropped, std::memory_order_relaxed);
        if (bytes > 0) {
          s->toRemote.fetch_add(bytes, std::memory_order_relaxed);
          last = monoNanos(clock_);
        }
      }
    });
    Ticker ticker(clock_, opt_.timings.datagramTick, relay, [&] {
      return (pc && pc->IsClosed()) || monoNanos(clock_) - last.load() > opt_.timings.udpIdle.count();
    });
    std::vector<Bytes> batch;
    std::vector<std::string_view> payloads;
    while (queue->popBatch(*relay, batch, kDatagramQueue)) {
      BurstWritten w = writeBurst(*sock, batch, payloads, &flow->source);
      batch.clear();
      if (w.sent > 0) {
        s->fromRemote.fetch_add(w.bytes, std::memory_order_relaxed);
        last = monoNanos(clock_);
      }
      if (!w.all) break;  // a failed send ends the relay
    }
    relay->cancel();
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
    std::vector<Bytes> batch;
    std::vector<std::string_view> payloads;
    while (queue->popBatch(*relay, batch, kDatagramQueue)) {
      // A datagram socket sends each payload whole or not at all.
      BurstWritten w = writeBurst(*target, batch, payloads, nullptr);
      batch.clear();
      if (w.sent > 0) {
        s->fromRemote.fetch_add(w.bytes, std::memory_order_relaxed);
        last = monoNanos(clock_);
      }
      if (!w.all) {
        s->dropped.fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
    relay->cancel();
    s->stop();  // closes the stream and the target socket
  }
  if (doneCb) reg.receiverDone->removeCallback(doneCb);
}

}  // namespace lk::forward
