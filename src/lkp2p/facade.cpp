/*
 * Implements the facade for builds without a peer node. Start marks the facade started, creates
 * the state folder and reports kUnavailable; State reflects whether Start ran; peer calls return
 * one shared "p2p not started" error; PeerOf reads only the peer_id member. mu_ guards started_
 * and receiver_.
 */
#include "lkp2p/facade.h"

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"

namespace lk::lkp2p {
namespace {

const char kUnavailable[] = "peer node not available in this build";

const Error& errNotStarted() {
  static const Error e = Error::New("p2p not started");
  return e;
}

}  // namespace

// FNV-1a modulo 9000 plus 39000, so ports run from 39000 to 47999.
int PortFor(std::string_view peerID) { return static_cast<int>(fnv1a32(peerID) % 9000u) + 39000; }

Error UnavailableFacade::Start(const std::string& stateDir) {
  std::lock_guard lk(mu_);
  if (started_) return {};
  started_ = true;
  // started_ stays true even when the folder cannot be made.
  if (Error e = mkdirAll(stateDir, 0700)) return e;
  return Error::New(kUnavailable);
}

std::string UnavailableFacade::State() {
  std::lock_guard lk(mu_);
  json::Value v = json::Value::object();
  v["error"] = started_ ? kUnavailable : "";
  v["state"] = started_ ? "error" : "off";
  return json::encode(v);
}

Result<std::string> UnavailableFacade::Code() { return errNotStarted(); }

std::string UnavailableFacade::PeerOf(const std::string& code) {
  // A pairing code is a record in unpadded URL-safe Base64 JSON; without the
  // node's parser only its peer_id member is read.
  if (code.empty() || code.size() > 16384) return "";
  auto raw = base64RawURLDecode(code);
  if (!raw) return "";
  auto v = json::parse(*raw);
  if (!v || !v->is_object()) return "";
  std::string id;
  // getString reports an error when peer_id is missing or is not a string; that yields "".
  if (json::getString(*v, "peer_id", id)) return "";
  return id;
}

Result<int> UnavailableFacade::ConnectInternal(const std::string&) { return errNotStarted(); }

Error UnavailableFacade::Invite(const std::string&, const std::string&) { return errNotStarted(); }

void UnavailableFacade::ListenLink(std::shared_ptr<LinkReceiver> receiver) {
  std::lock_guard lk(mu_);
  // Stored only; nothing here ever calls it.
  receiver_ = std::move(receiver);
}

}  // namespace lk::lkp2p
