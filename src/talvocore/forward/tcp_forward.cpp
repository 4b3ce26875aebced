// TCP forwarding: the accept task of a forward, the client side of one
// connection, the service side's handler and the bridge between a local
// connection and a peer stream.
#include <mutex>
#include <vector>

#include "talvocore/forward/manager.h"
#include "talvocore/forward/manager_internal.h"
#include "talvocore/forward/own_client.h"

namespace lk::forward {

namespace {
// Larger reads mean fewer system calls and fuller stream writes; at the
// session limit (128) the buffers of all sessions come to 64 MiB.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// While the receiving thread polls the local socket for answers, data short
// of this does not wake the session's reader (a request or an answer of a
// request/response exchange); a bulk sender still does. Small enough that the
// kernel keeps the socket's buffer size as it is.
constexpr int kPolledWakeThreshold = 32 * 1024;
}  // namespace

void Manager::serveTCP(std::shared_ptr<TcpListener> l, Forward rule, ContextPtr life) {
  const bool ownOnly = opt_.ownClientsOnly && opt_.ownClientsOnly(rule);
  for (;;) {
    auto c = l->accept();
    if (!c.ok()) return;  // woken by RemoveForward or Close
    if (ownOnly && !fromThisProcess((*c)->localAddr(), (*c)->remoteAddr())) {
      (*c)->abort();  // the close as the connection goes out of scope resets it
      continue;
    }
    // Connections still setting up are bounded; beyond that the new one is
    // closed at once.
    if (!enterOpening(openingClient_)) continue;
    if (tasks_.spawn([this, conn = *c, rule, life] { forwardTCP(conn, rule, life); })) {
      // No thread for it: the connection closes without a byte, as one
      // whose stream cannot be opened does; the next one is served.
      openingClient_.fetch_sub(1);
    }
  }
}

void Manager::forwardTCP(std::shared_ptr<TcpConn> conn, Forward rule, const ContextPtr& life) {
  OpeningSlot slot(openingClient_);
  auto octx = Context::withTimeout(life, opt_.timings.open);
  auto st = openStream(octx, rule.PeerID, "tcp");
  octx->cancel();
  if (!st.ok()) return;  // the local connection closes without a byte
  p2p::StreamPtr stream = *st;
  stream->SetDeadline(deadlineIn(opt_.timings.open));
  controlFrame open;
  open.Type = kTypeOpen;
  open.ServiceID = rule.ServiceID;
  if (writeControl(writeFnOf(*stream), open)) {
    stream->Reset();
    return;
  }
  auto reply = readControl(readFnOf(*stream));
  if (!reply.ok() || reply->Type != kTypeOK) {
    stream->Reset();
    return;
  }
  stream->SetDeadline(MonoTime{});
  slot.release();

  auto stop = onceFn([conn, stream] {
    conn->stop();
    stream->Close();
  });
  Session tmpl;
  tmpl.RuleID = rule.ID;
  tmpl.ServiceID = rule.ServiceID;
  tmpl.Protocol = "tcp";
  tmpl.PeerID = rule.PeerID;
  tmpl.Transport = streamPath(*stream);
  auto s = beginSession(stop, tmpl, life);
  if (!s.ok()) {
    stop();
    return;
  }
  bridgeTCP(conn, stream, *s);
  endSession(*s);
  stream->Close();
}

void Manager::handleTCP(p2p::StreamPtr stream) {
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
  if (!serviceFor(remote, req->ServiceID, "tcp", svc)) {
    writeErrorFrame(*stream, kErrNotAuthorized);
    stream->Close();
    return;
  }
  auto dctx = Context::withTimeout(ctx_, opt_.timings.open);
  auto target = TcpConn::dial(svc.Target, dctx, opt_.timings.dial);
  dctx->cancel();
  if (!target.ok()) {
    writeErrorFrame(*stream, kErrUnavailable);
    stream->Close();
    return;
  }
  std::shared_ptr<TcpConn> conn = *target;
  auto stop = onceFn([conn, stream] {
    conn->stop();
    stream->Close();
  });
  Session tmpl;
  tmpl.ServiceID = svc.ID;
  tmpl.Protocol = "tcp";
  tmpl.PeerID = remote;
  tmpl.Transport = streamPath(*stream);
  auto s = beginSession(stop, tmpl);
  if (!s.ok()) {
    writeErrorFrame(*stream, kErrSessionLimit);
    stream->Close();
    return;
  }
  slot.release();
  controlFrame ok;
  ok.Type = kTypeOK;
  if (writeControl(writeFnOf(*stream), ok)) {
    endSession(*s);
    stream->Close();
    return;
  }
  stream->SetDeadline(MonoTime{});
  bridgeTCP(conn, stream, *s);
  endSession(*s);
  stream->Close();
}

// Both directions run until each has ended. A clean end of input is passed on
// as a half-close; a failure on either side resets the other, so that a cut
// transfer never looks complete at the far end.
//
// Local data goes to the stream from this session's reader thread, or, while
// the stream's receiving thread polls for an answer right after it sank a
// request into the local socket, from that thread (the reply source below):
// they take turns under toRemoteMu, so the bytes stay in order. The reader
// waits for the socket without the lock and reads only under it; while that
// thread polls, the socket does not wake the reader for what it takes (a
// wake-up of a sleeping thread runs inside the sender's socket lock, which
// the polling read then waits for).
void Manager::bridgeTCP(const std::shared_ptr<TcpConn>& conn, const p2p::StreamPtr& stream, const SessionPtr& s) {
  std::mutex toRemoteMu;
  bool toRemoteDone = false;  // the reader ended: the reply source stays out
  Error replyErr;             // a read error the reply source met, for the reader
  ScopedThread toRemote([&] {
    std::vector<char> buf(kCopyBuffer);
    bool localFailed = false;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(toRemoteMu);
        bool wouldBlock = false;
        auto r = replyErr ? Result<std::size_t>(replyErr) : conn->tryRead(buf.data(), buf.size(), &wouldBlock);
        if (!r.ok()) {
          localFailed = true;
          toRemoteDone = true;
          break;
        }
        if (!wouldBlock) {
          if (*r == 0) {
            toRemoteDone = true;
            break;
          }
          Error e = stream->Write(reinterpret_cast<const std::uint8_t*>(buf.data()), *r);
          if (e) {
            toRemoteDone = true;
            break;
          }
          s->toRemote.fetch_add(static_cast<std::int64_t>(*r), std::memory_order_relaxed);
          continue;
        }
      }
      conn->waitReadable();
    }
    if (localFailed) {
      stream->Reset();
    } else {
      stream->CloseWrite();
    }
  });
  if (toRemote.startError()) {
    // Without a reader for the local side this connection cannot be carried.
    stream->Reset();
    conn->abort();
    return;
  }
  // The receiving thread's while of asking the reply source below: changed
  // by that thread with the stream's connection held, and by this one once
  // its read call returned (after which the source is not called).
  bool polled = false;
  auto endPolling = [&] {
    if (!polled) return;
    polled = false;
    conn->setWakeThreshold(1);  // the reader sees whatever came meanwhile
  };
  // Runs on the stream's receiving thread with its connection held: never
  // waits, neither for the lock nor for the socket.
  p2p::ReplySource reply = [&](std::uint8_t* d, std::size_t room) -> std::size_t {
    if (!d) {
      endPolling();
      return 0;
    }
    if (!polled) {
      polled = true;
      conn->setWakeThreshold(kPolledWakeThreshold);
    }
    std::unique_lock<std::mutex> l(toRemoteMu, std::try_to_lock);
    if (!l.owns_lock() || toRemoteDone || replyErr) return 0;
    bool wouldBlock = false;
    auto r = conn->tryRead(reinterpret_cast<char*>(d), room, &wouldBlock);
    if (!r.ok()) {
      // Taken from the socket by this read: the reader reports it.
      replyErr = r.error();
      return 0;
    }
    // The end stays in the socket for the reader, which passes it on.
    s->toRemote.fetch_add(static_cast<std::int64_t>(*r), std::memory_order_relaxed);
    return *r;
  };
  std::vector<char> buf(kCopyBuffer);
  bool streamFailed = false;
  bool localFailed = false;
  // While this thread waits for the stream, the thread that receives its data
  // writes what the local socket takes at once (saving a thread wake-up per
  // reply); anything else comes back here, in order.
  p2p::ReadSink sink = [&conn, &s](const std::uint8_t* d, std::size_t n) {
    std::size_t k = conn->tryWrite(reinterpret_cast<const char*>(d), n);
    s->fromRemote.fetch_add(static_cast<std::int64_t>(k), std::memory_order_relaxed);
    return k;
  };
  for (;;) {
    auto r = stream->ReadOrSink(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size(), sink, &reply);
    endPolling();
    if (!r.ok()) {
      streamFailed = true;
      break;
    }
    if (*r == 0) break;
    auto w = conn->write(buf.data(), *r);
    if (w.ok()) s->fromRemote.fetch_add(static_cast<std::int64_t>(*w), std::memory_order_relaxed);
    if (!w.ok() || *w != *r) {
      localFailed = true;
      break;
    }
  }
  if (streamFailed) {
    conn->abort();
  } else if (localFailed) {
    stream->Reset();
    conn->stop();
  } else {
    conn->closeWrite();
  }
}

}  // namespace lk::forward
