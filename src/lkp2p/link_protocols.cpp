// Invite (this node presents itself to a home server) and link (a phone
// hands this node an invite link). Each message is one compact JSON object
// with its members sorted, then a line feed.
#include "base/json.h"
#include "lkp2p/node_facade.h"
#include "talvocore/core/peer_record.h"

namespace lk::lkp2p {
namespace {

using namespace std::chrono_literals;

constexpr Duration kInviteNodeWait = 15s;
constexpr Duration kInviteTotal = 40s;
constexpr Duration kInviteStreamDeadline = 20s;
constexpr Duration kInvitePause = 3s;
constexpr int kInviteAttempts = 6;
// The reply of a home server is small; a reader that never ends is cut off
// here as the link request is.
constexpr std::size_t kMaxInviteReply = 32768;
constexpr std::size_t kMaxLinkRequest = 32768;

// Captures the stream by reference, so it is valid only while the stream lives.
json::ReadFn streamReader(p2p::Stream& s) {
  return [&s](char* buf, std::size_t n) { return s.Read(reinterpret_cast<std::uint8_t*>(buf), n); };
}

Error writeLine(p2p::Stream& s, const json::Value& v) {
  std::string line = json::encode(v) + "\n";
  return s.Write(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

// Paused peers get "tooMany" without their request being read. Otherwise a request that is not an
// object with string secret and link gets "bad", and any other outcome is the receiver's word. An
// empty word counts as success for the limiter.
void handleLink(const p2p::StreamPtr& s, const std::shared_ptr<LinkReceiver>& receiver, LinkLimiter& limit,
                Duration deadline) {
  // Counted from the stream's arrival, which the host may have held while it
  // waited for the request's first bytes.
  (void)s->SetDeadline(s->Arrived() + deadline);
  p2p::ConnPtr conn = s->Connection();
  // Streams with no connection all share the "" entry in the limiter.
  const std::string peer = conn ? conn->RemotePeer().toString() : std::string();
  std::string word = "tooMany";
  if (limit.allowed(peer)) {
    word = "bad";
    if (auto req = json::readFirstValue(streamReader(*s), kMaxLinkRequest); req && req->is_object()) {
      std::string secret, link;
      // A nonzero Error means the member is missing or not a string; both must read cleanly before
      // the receiver is asked.
      if (!json::getString(*req, "secret", secret) && !json::getString(*req, "link", link)) {
        word = receiver->Receive(secret, link);
      }
    }
    if (word.empty()) {
      limit.succeeded(peer);
    } else {
      limit.failed(peer);
    }
  }
  // The reply is {"error":word,"ok":true only when word is empty}.
  json::Value reply = json::Value::object();
  reply["error"] = word;
  reply["ok"] = word.empty();
  (void)writeLine(*s, reply);
  (void)s->Close();
}

}  // namespace

// Waits for a node, parses the pairing code, pairs first if the peer is unknown, then sends this
// node's own code and the secret over a new stream and returns the server's error text when ok is
// false.
Error NodeFacade::Invite(const std::string& code, const std::string& secret) {
  auto p = waitNode(kInviteNodeWait);
  if (!p) return p.error();
  auto rec = core::ParsePairingCode(code);
  if (!rec) return rec.error();
  ContextPtr ctx = Context::withTimeout(Context::background(), kInviteTotal);
  const core::NodePtr& node = p->node;
  // Get's second member tells whether the peer is already known.
  if (!node->Peers->Get(rec->PeerID).second) {
    if (auto paired = node->Pair(ctx, code); !paired) return paired.error();
  }
  auto own = node->Code();
  if (!own) return own.error();
  auto peer = p2p::PeerID::decode(rec->PeerID);
  if (!peer) return peer.error();

  p2p::DialOptions dial;
  dial.allowLimited = true;
  dial.allowLimitedReason = "larkspan invite";
  p2p::StreamPtr s;
  // Up to six attempts, 3 s apart; resetPath runs after the first and the fourth failure. A sleep
  // cut short by the 40 s context ends the loop early, and either way the last open error is
  // returned.
  for (int attempt = 1;; attempt++) {
    (void)node->Dial(ctx, rec->PeerID);
    auto opened = node->Host->NewStream(ctx, *peer, {kInviteProtocol}, dial);
    if (opened) {
      s = *opened;
      break;
    }
    if (attempt == 1 || attempt == 4) resetPath(node, rec->Addrs, *peer);
    if (!clock_.sleep(ctx.get(), kInvitePause) || attempt == kInviteAttempts) return opened.error();
  }

  // Closes the stream on every return path below.
  struct Closer {
    p2p::StreamPtr& s;
    ~Closer() { (void)s->Close(); }
  } closer{s};
  (void)s->SetDeadline(std::chrono::steady_clock::now() + kInviteStreamDeadline);
  json::Value req = json::Value::object();
  req["code"] = *own;
  req["secret"] = secret;
  if (Error e = writeLine(*s, req)) return e;
  auto reply = json::readFirstValue(streamReader(*s), kMaxInviteReply);
  if (!reply) return reply.error();
  if (!reply->is_object()) return Error::New("json: cannot unmarshal " + std::string(json::typeName(*reply)) +
                                             " into invite reply");
  bool ok = false;
  std::string text;
  // Both ok and error must be present with the right types; either fault is returned as is.
  if (Error e = json::getBool(*reply, "ok", ok)) return e;
  if (Error e = json::getString(*reply, "error", text)) return e;
  if (ok) return {};
  return Error::New(text);
}

// The receiver is stored under linkMu_ and the node read under mu_, each lock released before the
// next; a node published later is handed the receiver through listenLinkOn.
void NodeFacade::ListenLink(std::shared_ptr<LinkReceiver> receiver) {
  {
    std::lock_guard lk(linkMu_);
    receiver_ = std::move(receiver);
  }
  core::NodePtr node;
  {
    std::lock_guard lk(mu_);
    node = published_.node;
  }
  if (node) listenLinkOn(node);
}

void NodeFacade::listenLinkOn(const core::NodePtr& node) {
  std::shared_ptr<LinkReceiver> receiver;
  {
    std::lock_guard lk(linkMu_);
    receiver = receiver_;
  }
  // Without a receiver, no link handler is installed.
  if (!receiver) return;
  const Duration deadline = opts_.linkDeadline;
  // The handler copies the receiver, the limiter pointer and the deadline, so later ListenLink
  // calls do not change a handler that is already installed.
  node->Host->SetRequestHandler(
      kLinkProtocol,
      [receiver, limit = linkLimit_, deadline](p2p::StreamPtr s) { handleLink(s, receiver, *limit, deadline); },
      deadline);
}

}  // namespace lk::lkp2p
