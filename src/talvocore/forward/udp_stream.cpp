// UDP forwarding over streams: the read task of a UDP forward with its flow
// table, the client side of one flow, the service side's handler, and the
// framed relays of both sides.
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "talvocore/forward/manager.h"
#include "talvocore/forward/manager_internal.h"
#include "talvocore/forward/native_datagram.h"
#include "talvocore/forward/protocols.h"
#include "talvocore/forward/udp_packet.h"

namespace lk::forward {

namespace {

constexpr std::size_t kSocketBuffer = kMaxUDPPayload + 1;  // a read that fills it was too large
constexpr std::size_t kReadBatch = 32;                      // datagrams taken per read of a forward's socket

bool sameAddr(const SockAddr& a, const SockAddr& b) {
  return a.len == b.len && std::memcmp(&a.ss, &b.ss, a.len) == 0;
}

// Framed packets from the stream to the local side, until the stream ends or
// fails or deliver reports a failed send; moved sees each delivered length.
void framedToLocal(p2p::Stream& stream, const std::function<bool(std::string_view)>& deliver,
                   const std::function<void(std::size_t)>& moved) {
  ReadFn r = readFnOf(stream);
  std::vector<char> buf(kMaxUDPPayload);
  for (;;) {
    auto p = readPacket(r, buf);
    if (!p.ok() || !deliver(*p)) return;
    moved(p->size());
  }
}

}  // namespace

void Manager::serveUDP(std::shared_ptr<UdpSocket> sock, Forward rule, ContextPtr life) {
  auto table = std::make_shared<udpFlowTable>();
  // A burst is read in one call. The slots are full-size (a datagram that
  // fills one is too large), but only the pages that datagrams touch are used.
  std::unique_ptr<char[]> buf(new char[kReadBatch * kSocketBuffer]);
  std::size_t lens[kReadBatch];
  SockAddr from[kReadBatch];
  std::vector<Bytes> run;
  for (;;) {
    auto got = sock->recvBatch(buf.get(), kSocketBuffer, kReadBatch, lens, from, std::nullopt);
    if (!got.ok()) {
      if (got.error().Is(errNetClosed())) return;  // RemoveForward or Close
      // ICMP errors of earlier sends to a flow's source: not fatal.
      int code = got.error().errnoCode();
      if (code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH) continue;
      return;
    }
    // Packets from one source in a row go to their flow together.
    const SockAddr* runFrom = nullptr;
    for (std::size_t i = 0; i < *got; i++) {
      if (lens[i] == 0 || lens[i] >= kSocketBuffer) continue;
      if (runFrom && !sameAddr(*runFrom, from[i])) {
        offerToFlow(sock, rule, life, table, *runFrom, run.data(), run.size());
        run.clear();
      }
      runFrom = &from[i];
      run.emplace_back(buf.get() + i * kSocketBuffer, lens[i]);
    }
    if (runFrom) offerToFlow(sock, rule, life, table, *runFrom, run.data(), run.size());
    run.clear();
  }
}

void Manager::offerToFlow(const std::shared_ptr<UdpSocket>& sock, const Forward& rule, const ContextPtr& life,
                          const std::shared_ptr<udpFlowTable>& table, const SockAddr& from, Bytes* packets,
                          std::size_t n) {
  std::shared_ptr<udpFlow> flow;
  {
    std::lock_guard<std::mutex> lock(table->mu);
    std::string key = from.text();
    auto it = table->flows.find(key);
    if (it != table->flows.end()) {
      flow = it->second;
    } else {
      // New flows that are still opening are bounded: beyond that the
      // packet is dropped and no flow is made.
      if (!enterOpening(openingClient_)) return;
      flow = std::make_shared<udpFlow>();
      flow->source = from;
      flow->key = key;
      // The task takes the table's lock before it leaves the table.
      Error started = tasks_.spawn([this, weak = std::weak_ptr<UdpSocket>(sock), flow, rule, life, table] {
        forwardUDP(weak, flow, rule, life);
        {
          std::lock_guard<std::mutex> l(table->mu);
          auto f = table->flows.find(flow->key);
          if (f != table->flows.end() && f->second == flow) table->flows.erase(f);
        }
        flow->done = true;
        flow->send.close();
      });
      if (started) {
        // No thread for a new flow: its packets are dropped, as beyond the
        // bound above, and the source's next packet tries again.
        openingClient_.fetch_sub(1);
        return;
      }
      table->flows[key] = flow;
    }
  }
  if (flow->done) return;
  if (std::size_t taken = flow->send.offerRun(packets, n); taken < n)
    flowQueueDrops_.fetch_add(n - taken, std::memory_order_relaxed);
}

void Manager::forwardUDP(const std::weak_ptr<UdpSocket>& weakSock, const std::shared_ptr<udpFlow>& flow,
                         const Forward& rule, const ContextPtr& life) {
  OpeningSlot slot(openingClient_);  // taken by the read task
  auto octx = Context::withTimeout(life, opt_.timings.open);
  auto st = openStream(octx, rule.PeerID, "udp");
  octx->cancel();
  if (!st.ok()) return;
  p2p::StreamPtr stream = *st;
  stream->SetDeadline(deadlineIn(opt_.timings.open));

  controlFrame open;
  open.Type = kTypeOpen;
  open.ServiceID = rule.ServiceID;
  open.Mode = kModeFramed;
  p2p::ConnPtr pc = stream->Connection();
  if (!forceFramed_ && nativeDatagramConn(pc)) {
    if (auto id = randomFlowID(); id.ok()) {
      open.Mode = kModeDatagram;
      open.FlowID = *id;
    }
  }
  if (writeControl(writeFnOf(*stream), open)) {
    stream->Close();
    return;
  }
  auto reply = readControl(readFnOf(*stream));
  if (!reply.ok() || reply->Type != kTypeOK) {
    stream->Close();
    return;
  }
  stream->SetDeadline(MonoTime{});
  auto stop = onceFn([stream] { stream->Close(); });

  std::string label = streamPath(*stream) + std::string(kUDPFramedSuffix);
  std::optional<DatagramRegistration> reg;
  if (open.Mode == kModeDatagram && reply->Mode == kModeDatagram) {
    auto r = registerDatagram(pc, open.FlowID);
    if (!r.ok()) {
      stream->Close();
      return;
    }
    reg = std::move(*r);
    label = std::string(kDirectDatagram);
  }
  slot.release();
  Session tmpl;
  tmpl.RuleID = rule.ID;
  tmpl.ServiceID = rule.ServiceID;
  tmpl.Protocol = "udp";
  tmpl.PeerID = rule.PeerID;
  tmpl.Transport = label;
  auto s = beginSession(stop, tmpl, life);
  // A removed forward closed its socket meanwhile: this flow relays nothing.
  std::shared_ptr<UdpSocket> sock = s.ok() ? weakSock.lock() : nullptr;
  if (!sock) {
    if (s.ok()) endSession(*s);
    if (reg) reg->unregister();
    stream->Close();
    return;
  }
  if (reg) {
    runNativeClientUDP(stream, sock, flow, *reg, *s);
  } else {
    runUDPFlow(stream, sock, flow, stop, *s);
  }
  endSession(*s);
  if (reg) reg->unregister();
  stream->Close();
}

void Manager::runUDPFlow(const p2p::StreamPtr& stream, const std::shared_ptr<UdpSocket>& sock,
                         const std::shared_ptr<udpFlow>& flow, const std::function<void()>& stop,
                         const SessionPtr& s) {
  ContextPtr relay = Context::withCancel(ctx_);
  std::atomic<std::int64_t> last{monoNanos(clock_)};
  relay->onDone([flow] { flow->send.wake(); });
  {
    ScopedThread sender([&] {
      WriteFn w = writeFnOf(*stream);
      while (auto p = flow->send.pop(*relay)) {
        if (writePacket(w, *p)) break;
        s->toRemote.fetch_add(static_cast<std::int64_t>(p->size()), std::memory_order_relaxed);
        last = monoNanos(clock_);
      }
      relay->cancel();
    });
    ScopedThread receiver([&] {
      framedToLocal(
          *stream, [&](std::string_view p) { return sock->sendTo(p.data(), p.size(), flow->source).ok(); },
          [&](std::size_t n) {
            s->fromRemote.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
            last = monoNanos(clock_);
          });
      relay->cancel();
    });
    {
      Ticker ticker(clock_, opt_.timings.framedTick, relay,
                    [&] { return monoNanos(clock_) - last.load() > opt_.timings.udpIdle.count(); });
      // A helper the system refused: the flow ends here.
      if (sender.startError() || receiver.startError() || ticker.startError()) relay->cancel();
      relay->waitDone();
    }
    stop();  // ends the receiver
    relay->cancel();
  }
}

void Manager::handleUDP(p2p::StreamPtr stream) {
  if (!enterOpening(openingService_)) {
    stream->Reset();
    return;
  }
  OpeningSlot slot(openingService_);
  p2p::ConnPtr pc = stream->Connection();
  std::string remote = pc ? pc->RemotePeer().toString() : std::string();
  stream->SetDeadline(deadlineIn(opt_.timings.open));
  auto req = readControl(readFnOf(*stream));
  if (!req.ok() || req->Type != kTypeOpen) {
    writeErrorFrame(*stream, kErrInvalidRequest);
    stream->Close();
    return;
  }
  Service svc;
  if (!serviceFor(remote, req->ServiceID, "udp", svc)) {
    writeErrorFrame(*stream, kErrNotAuthorized);
    stream->Close();
    return;
  }
  auto target = UdpSocket::dial(svc.Target);
  if (!target.ok() || ctx_->done()) {
    writeErrorFrame(*stream, kErrUnavailable);
    stream->Close();
    return;
  }
  std::shared_ptr<UdpSocket> sock = *target;
  auto stop = onceFn([sock, stream] {
    sock->wake();
    stream->Close();
  });

  std::string mode(kModeFramed);
  std::string label = streamPath(*stream) + std::string(kUDPFramedSuffix);
  std::optional<DatagramRegistration> reg;
  if (req->Mode == kModeDatagram && req->FlowID != 0 && !forceFramed_) {
    // A connection that does not qualify, or a flow ID in use, means framed.
    if (auto r = registerDatagram(pc, req->FlowID); r.ok()) {
      reg = std::move(*r);
      mode = kModeDatagram;
      label = std::string(kDirectDatagram);
    }
  }
  Session tmpl;
  tmpl.ServiceID = svc.ID;
  tmpl.Protocol = "udp";
  tmpl.PeerID = remote;
  tmpl.Transport = label;
  auto s = beginSession(stop, tmpl);
  if (!s.ok()) {
    if (reg) reg->unregister();
    writeErrorFrame(*stream, kErrSessionLimit);
    stream->Close();
    return;
  }
  slot.release();
  controlFrame ok;
  ok.Type = kTypeOK;
  ok.Mode = mode;
  if (writeControl(writeFnOf(*stream), ok)) {
    endSession(*s);
    if (reg) reg->unregister();
    stream->Close();
    return;
  }
  stream->SetDeadline(MonoTime{});
  if (reg) {
    runNativeServerUDP(stream, sock, *reg, *s);
  } else {
    relayUDPStream(stream, sock, stop, *s);
  }
  endSession(*s);
  if (reg) reg->unregister();
  stop();
}

void Manager::relayUDPStream(const p2p::StreamPtr& stream, const std::shared_ptr<UdpSocket>& target,
                             const std::function<void()>& stop, const SessionPtr& s) {
  ContextPtr relay = Context::withCancel(ctx_);
  std::atomic<std::int64_t> last{monoNanos(clock_)};
  auto idleFor = [&] { return monoNanos(clock_) - last.load(); };
  {
    ScopedThread toTarget([&] {
      framedToLocal(
          *stream,
          [&](std::string_view p) {
            auto w = target->send(p.data(), p.size());
            return w.ok() && *w == p.size();
          },
          [&](std::size_t n) {
            s->fromRemote.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
            last = monoNanos(clock_);
          });
      relay->cancel();
    });
    ScopedThread fromTarget([&] {
      WriteFn w = writeFnOf(*stream);
      std::vector<char> buf(kSocketBuffer);
      for (;;) {
        auto r = target->recv(buf.data(), buf.size(), opt_.timings.framedTick);
        if (!r.ok()) {
          if (r.error().Is(errIOTimeout()) && idleFor() < opt_.timings.udpIdle.count()) continue;
          break;
        }
        if (*r == 0 || *r >= buf.size()) continue;
        if (writePacket(w, std::string_view(buf.data(), *r))) break;
        s->toRemote.fetch_add(static_cast<std::int64_t>(*r), std::memory_order_relaxed);
        last = monoNanos(clock_);
      }
      relay->cancel();
    });
    {
      Ticker ticker(clock_, opt_.timings.framedTick, relay,
                    [&] { return idleFor() > opt_.timings.udpIdle.count(); });
      // A helper the system refused: the flow ends here.
      if (toTarget.startError() || fromTarget.startError() || ticker.startError()) relay->cancel();
      relay->waitDone();
    }
    stop();  // closes the target socket and the stream, ending both tasks
  }
}

}  // namespace lk::forward
