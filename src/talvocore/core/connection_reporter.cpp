// The connection reporter: a report to the relay at once, when the picture
// changes (debounced), and again once the last one is 30 s old.
#include "talvocore/core/connection_reporter.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "talvocore/core/loop_timer.h"
#include "talvocore/core/node.h"
#include "talvocore/core/stream_util.h"

namespace lk::core {

// Items go out in the order given; an empty list still yields an empty peers array.
std::string connectionReportLine(const std::vector<PeerConnectionReportItem>& items) {
  json::Value peers = json::Value::array();
  for (const auto& it : items) {
    json::Value o = json::Value::object();
    o["peer_id"] = it.peer_id;
    o["transport"] = it.transport;
    peers.push_back(std::move(o));
  }
  json::Value v = json::Value::object();
  v["peers"] = std::move(peers);
  return json::encode(v) + "\n";
}

// Compared with the last sent signature to skip unchanged reports. Because snapshot sorts the
// items first, the same picture always yields the same string.
std::string reportSignature(const std::vector<PeerConnectionReportItem>& items) {
  std::string sig;
  for (const auto& it : items) sig += it.peer_id + "=" + it.transport + ";";
  return sig;
}

// Claims the node's single reporter slot under crMu_, so a second start fails. It then watches
// connection changes to the relay or to paired peers, and runs a loop task that reports at start,
// on each debounced wake and on each tick. On a spawn failure it stops itself. The returned StopFn
// reaches the node only through the weak reference.
Result<StopFn> Node::StartConnectionReporter(const ContextPtr& ctx, const std::string& relayAddr) {
  auto relay = parseRelayAddr(self_, relayAddr);
  if (!relay) return relay.error();
  auto cr = std::make_shared<ConnectionReporter>();
  {
    std::lock_guard lock(crMu_);
    if (cr_) return Error::New("connection reporter already started");
    cr->node = this;
    cr->nodeRef = weak_from_this();
    cr->ctx = boundTo(ctx);
    cr->relay = *relay;
    cr_ = cr;
  }
  std::weak_ptr<ConnectionReporter> weak = cr;
  // Holds the reporter weakly, so the network notifier does not keep it alive.
  auto onChange = [weak](const p2p::ConnPtr& c) {
    auto r = weak.lock();
    if (!r || !c) return;
    if (c->RemotePeer() == r->relay.id || r->isPaired(c->RemotePeer())) r->wake->send();
  };
  cr->notifier = Host->Net().Notify({onChange, onChange});
  Error started = tasks_.spawn([cr] {
    LoopTimer timer(cr->node->clock(), cr->node->timings().reportTick, cr->node->timings().reportDebounce);
    cr->reportIfNeeded(true);
    for (;;) {
      auto ev = timer.next(cr->ctx, cr->wake.get());
      if (ev == LoopTimer::Event::Done) break;
      // Only a tick forces the age check; a wake from a change sends only when the signature or
      // the relay connection differs.
      cr->reportIfNeeded(ev == LoopTimer::Event::Tick);
    }
    cr->stop(cr->node);
  });
  if (started) {
    cr->stop(this);
    return wrapf("connection reporter", started);
  }
  return StopFn([cr] {
    auto n = cr->nodeRef.lock();
    cr->stop(n.get());
  });
}

// call_once lets both the loop's end and the StopFn call stop while the body runs once. With a
// null node only the context is cancelled.
void ConnectionReporter::stop(Node* n) {
  std::call_once(stopOnce, [&] {
    ctx->cancel();
    if (!n) return;
    n->Host->Net().StopNotify(notifier);
    std::lock_guard lock(n->crMu_);
    // Clears the slot only while it still holds this reporter, leaving a later reporter's slot
    // alone.
    if (n->cr_.get() == this) n->cr_.reset();
  });
}

bool ConnectionReporter::isPaired(const p2p::PeerID& peer) const { return node->Peers->Get(peer.toString()).second; }

std::pair<std::vector<PeerConnectionReportItem>, std::string> ConnectionReporter::snapshot() const {
  std::vector<PeerConnectionReportItem> items;
  for (const auto& rec : node->Peers->List()) {
    auto id = p2p::PeerID::decode(rec.PeerID);
    if (!id || *id == relay.id || *id == node->selfID()) continue;
    auto conns = node->Host->Net().ConnsToPeer(*id);
    if (conns.empty()) continue;
    // A direct QUIC connection takes precedence over a relayed one. A peer whose connections are
    // neither direct QUIC nor an open circuit is left out.
    if (directQUICConnected(conns)) {
      items.push_back({rec.PeerID, "direct"});
      continue;
    }
    for (const auto& c : conns) {
      if (!c->IsClosed() && isCircuitConn(c)) {
        items.push_back({rec.PeerID, "relay"});
        break;
      }
    }
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.peer_id < b.peer_id; });
  std::string sig = reportSignature(items);
  return {std::move(items), std::move(sig)};
}

void ConnectionReporter::reportIfNeeded(bool force) {
  if (ctx->done()) return;
  auto& host = *node->Host;
  auto relayConn = newestRelayConnection(host.Net().ConnsToPeer(relay.id));
  if (!relayConn) return;
  auto [items, sig] = snapshot();
  const Timings& t = node->timings();
  bool unchanged, recent;
  {
    std::lock_guard lock(mu);
    // A new relay connection counts as a change even when the peers are the same, so each new
    // connection to the relay gets a report.
    unchanged = sig == lastSentSig && relayConn == lastRelayConn;
    recent = sent && node->clock().now() - lastSentAt < t.reportMaxAge;
  }
  // Sends when something changed, or on a forced call when no report was sent yet or the last one
  // is at least reportMaxAge old. An unforced call with no change never sends, whatever the age.
  if (unchanged && !(force && !recent)) return;

  auto s = host.NewStream(Context::withTimeout(ctx, t.reportOpenTimeout), relay.id, {kConnectionReportProtocol});
  if (!s) return;
  (void)(*s)->SetWriteDeadline(deadlineIn(t.reportWriteDeadline));
  // On a write error the stream is reset and the last-sent record is left untouched, so the next
  // check tries again.
  if (writeString(**s, connectionReportLine(items))) {
    (*s)->Reset();
    return;
  }
  (void)(*s)->CloseWrite();
  {
    std::lock_guard lock(mu);
    lastSentSig = sig;
    lastRelayConn = relayConn;
    lastSentAt = node->clock().now();
    sent = true;
  }
  (void)(*s)->Close();
}

}  // namespace lk::core
