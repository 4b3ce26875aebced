// The node's own stream protocols: the connectivity protocol (a paired peer
// asks for this node's current record) with its refresh loop, and the manual
// message protocol (ping and short text messages into the event feed).
#include "base/text.h"
#include "talvocore/core/loop_timer.h"
#include "talvocore/core/node.h"
#include "talvocore/core/stream_util.h"

namespace lk::core {

namespace {

// Byte caps handed to readFirstJSON on each protocol's stream; kMaxManualText separately bounds a
// message's text after it has been read.
constexpr std::size_t kConnectivityReadCap = 16384;
constexpr std::size_t kManualReadCap = 65536;
constexpr std::size_t kMaxManualText = 4096;

// Returns the remote peer's ID text, or an empty string when the stream has no connection; callers
// use it as the peer-store key.
std::string remotePeerText(const p2p::StreamPtr& s) {
  auto c = s->Connection();
  return c ? c->RemotePeer().toString() : std::string();
}

// Builds one reply line: a JSON object with "type", plus "text" only when text is non-empty, ended
// by a line feed.
std::string wireLine(std::string_view type, std::string_view text) {
  json::Value v = json::Value::object();
  v["type"] = type;
  if (!text.empty()) v["text"] = text;
  return json::encode(v) + "\n";
}

}  // namespace

// The handlers capture only a weak pointer, so the host's callbacks do not keep the Node alive; a
// stream arriving after the Node is gone is reset without being handled.
void Node::registerHandlers(const std::weak_ptr<Node>& self) {
  Host->SetStreamHandler(kConnectivityProtocol, [self](p2p::StreamPtr s) {
    if (auto n = self.lock()) {
      n->handlePeerAddress(s);
    } else {
      s->Reset();
    }
  });
  Host->SetRequestHandler(
      kManualProtocol,
      [self](p2p::StreamPtr s) {
        if (auto n = self.lock()) {
          n->handleStream(s);
        } else {
          s->Reset();
        }
      },
      timings_.manualDeadline);
}

// Only a peer present in the store gets this node's record, sent as one JSON line before Close. An
// unpaired peer, or no record from PairingInfo, gets a reset, so the asking side reads no record.
// Deadline and write errors are ignored and Close still runs.
void Node::handlePeerAddress(const p2p::StreamPtr& s) {
  if (!Peers->Get(remotePeerText(s)).second) {
    s->Reset();
    return;
  }
  auto rec = PairingInfo();
  if (!rec) {
    s->Reset();
    return;
  }
  (void)s->SetWriteDeadline(deadlineIn(timings_.connectivityWriteDeadline));
  (void)writeString(*s, json::encode(peerRecordToJSON(*rec)) + "\n");
  (void)s->Close();
}

// Dials the peer, opens a connectivity stream and reads one JSON record. It checks that the record
// names this peer and passes validation, then adds the record's transport addresses to the host's
// peerstore with the recently-connected TTL.
Error Node::RefreshPeerAddresses(const ContextPtr& ctx, const std::string& peerID) {
  if (!Peers->Get(peerID).second) return Error::New(format("peer {} is not paired", peerID));
  auto id = p2p::PeerID::decode(peerID);
  if (!id) return id.error();
  if (auto e = Dial(ctx, peerID)) return e;
  auto s = OpenPeerStream(ctx, peerID, kConnectivityProtocol);
  if (!s) return s.error();
  // Closer closes the stream on every return below, including each error return.
  struct Closer {
    p2p::Stream& s;
    ~Closer() { (void)s.Close(); }
  } closer{**s};
  (void)(*s)->SetDeadline(deadlineIn(timings_.refreshStreamDeadline));
  auto v = readFirstJSON(**s, kConnectivityReadCap);
  if (!v) return wrapf("read peer addresses", v.error());
  auto rec = peerRecordFromJSON(*v);
  if (!rec) return wrapf("read peer addresses", rec.error());
  // The reply must be about the peer that was dialled; otherwise addresses would be filed under a
  // different peer's ID.
  if (rec->PeerID != peerID) return Error::New("address response has unexpected peer ID");
  auto valid = ValidatePeerRecord(*rec);
  if (!valid) return wrapf("invalid address response", valid.error());
  // Pairing is checked again because the peer may have been deleted during the round trip; without
  // this check an unpaired peer's addresses would enter the peerstore.
  if (!Peers->Get(peerID).second) return Error::New("peer unpaired while refreshing addresses");
  for (const auto& a : valid->Addrs) {
    auto ma = p2p::Multiaddr::parse(a);
    if (!ma) continue;
    auto split = splitP2PAddr(*ma);
    // Addresses that fail to parse, name another peer or have no transport part are skipped, so
    // one bad entry does not fail the refresh.
    if (!split || split->id != *id || split->addrs.empty()) continue;
    Host->Peerstore().AddAddrs(*id, split->addrs, p2p::kRecentlyConnectedAddrTTL);
  }
  return {};
}

// On each tick, refreshes every paired peer that is currently connected, one at a time, each under
// its own refreshPeerTimeout. Errors are dropped and the peer is retried on the next tick.
// ctx->done() is checked per peer, so cancellation stops partway through the list.
void Node::refreshAddressLoop(const ContextPtr& ctx) {
  LoopTimer timer(clock_, timings_.refreshInterval);
  while (timer.next(ctx, nullptr) == LoopTimer::Event::Tick) {
    for (const auto& rec : Peers->List()) {
      if (ctx->done()) return;
      auto id = p2p::PeerID::decode(rec.PeerID);
      if (!id) continue;
      if (Host->Net().ConnectednessTo(*id) != p2p::Connectedness::Connected) continue;
      (void)RefreshPeerAddresses(Context::withTimeout(ctx, timings_.refreshPeerTimeout), rec.PeerID);
    }
  }
}

// Replies to one ping or message request per stream, only for paired peers, then closes.
void Node::handleStream(const p2p::StreamPtr& s) {
  // The whole exchange, counted from the stream's arrival: the host may have
  // held the stream a while before the request's first bytes came.
  if (s->SetDeadline(s->Arrived() + timings_.manualDeadline)) {
    (void)s->Close();
    return;
  }
  std::string remote = remotePeerText(s);
  if (!Peers->Get(remote).second) {
    s->Reset();
    return;
  }
  auto v = readFirstJSON(*s, kManualReadCap);
  std::string type, text;
  // Any of these cases ends the stream with a plain close and no reply: no readable value, a value
  // that is neither object nor null, or a "type" or "text" member that getString refuses. A null
  // value leaves type empty and gets the "unknown type" reply.
  if (!v || !(v->is_object() || v->is_null()) || json::getString(*v, "type", type) || json::getString(*v, "text", text)) {
    (void)s->Close();
    return;
  }
  std::string reply;
  if (type == "ping") {
    reply = wireLine("pong", "from " + self_.toString());
  } else if (type == "message") {
    // Text over 4096 bytes is dropped without an ack and nothing is posted to the event feed.
    if (text.size() > kMaxManualText) {
      (void)s->Close();
      return;
    }
    events_.post(format("message from {}: {}", remote, text));
    reply = wireLine("ack", "received");
  } else {
    reply = wireLine("error", "unknown type");
  }
  (void)writeString(*s, reply);
  (void)s->Close();
}

}  // namespace lk::core
