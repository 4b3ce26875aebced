/*
 * Builds every home-server exchange on http::httpDo: lkCall posts JSON or raw bytes and turns
 * failed answers into error words, lkFetch posts for one image, and getJSON, reachable, helloID
 * and helloName send GETs to "/rapi/hello". srvBase and keyBase choose the address to use,
 * consulting a process-wide peer route that installPeerRoute sets under its own mutex and each
 * lookup copies out. CallError gives each failure one text: the lkErr code, else the plain error's
 * message.
 */
#include "connect/link/homecall.h"

#include <openssl/rand.h>

#include <mutex>
#include <string_view>

#include "base/encoding.h"
#include "base/text.h"

namespace lk::connect {

std::string CallError::message() const {
  if (lk_) return lk_->Code;
  return err_ ? err_.message() : std::string();
}

Error CallError::toError() const {
  if (lk_) return Error::New(lk_->Code);
  return err_;
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The word is the text after the first "E:", cut at the next colon, else the whole text; "x
// E:badKey:more" gives "badKey", and an empty text (or nothing after "E:") with status 502 gives
// "http502".
std::string lkErrWord(const std::string& errorText, int status) {
  std::string word = errorText;
  if (auto at = errorText.find("E:"); at != std::string::npos) {
    word = errorText.substr(at + 2);
    if (auto colon = word.find(':'); colon != std::string::npos) word.resize(colon);
  }
  if (word.empty()) word = "http" + std::to_string(status);
  return word;
}

namespace {

// The `error` member of an answer; empty when the body is not a JSON object
// or the member is missing or not a text.
std::string errorMember(const std::string& body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return {};
  const json::Value* e = json::member(*v, "error");
  if (!e || !e->is_string()) return {};
  return e->get<std::string>();
}

std::string callURL(const std::string& base, const std::string& path, const http::Query& query) {
  std::string url = base + path;
  // An empty query adds no "?" at all.
  if (!query.empty()) url += "?" + http::formEncode(query);
  return url;
}

}  // namespace

CallError lkCall(const std::string& base, const std::string& key, const std::string& path, const http::Query& query,
                 const CallBody& body, const Decoder& out, std::chrono::milliseconds timeout) {
  http::HttpRequest req;
  req.method = "POST";
  req.url = callURL(base, path, query);
  // An empty body is still sent as the JSON text "{}", so the Content-Type is JSON for both None
  // and Json.
  switch (body.kind) {
    case CallBody::Kind::None:
      req.body = "{}";
      req.headers.emplace_back("Content-Type", "application/json");
      break;
    case CallBody::Kind::Raw:
      req.body = body.bytes;
      req.headers.emplace_back("Content-Type", "application/octet-stream");
      break;
    case CallBody::Kind::Json:
      req.body = json::encode(body.value);
      req.headers.emplace_back("Content-Type", "application/json");
      break;
  }
  req.headers.emplace_back("X-LK", "1");
  // The key header is left out when the key is empty, whereas lkFetch always sends it.
  if (!key.empty()) req.headers.emplace_back("X-LK-PcBk", key);

  http::HttpOptions opt;
  opt.timeout = timeout;
  opt.maxBody = kHomeCallMaxBody;
  auto r = http::httpDo(req, opt);
  // No response at all becomes "offline" with status 0, the one word callers treat as a passing
  // condition.
  if (!r) return lkErr{"offline", 0};
  const http::HttpResponse& resp = *r;
  // A redirect to another origin was not followed: the call did not reach
  // its route, so it must not count as done.
  if (resp.redirectRefused) return lkErr{lkErrWord({}, resp.status), resp.status};

  // An error member counts even on a 2xx status, and its word takes precedence over the status; a
  // 4xx body without one gives "http<status>".
  std::string errText = errorMember(resp.body);
  if (!errText.empty() || resp.status >= 400) return lkErr{lkErrWord(errText, resp.status), resp.status};
  // Without a decoder the body is never parsed, so a success body that is not JSON still succeeds.
  if (!out) return {};
  auto v = json::parse(resp.body);
  // A success body that fails to parse gives the plain parse error, not an lkErr.
  if (!v) return v.error();
  if (Error e = out(*v)) return e;
  return {};
}

CallError lkCall(const std::string& base, const std::string& key, const std::string& path, const http::Query& query,
                 const CallBody& body, json::Value* out, std::chrono::milliseconds timeout) {
  Decoder dec;
  // A null out leaves the decoder empty, so the shared lkCall skips parsing the body.
  if (out) {
    dec = [out](const json::Value& v) -> Error {
      *out = v;
      return {};
    };
  }
  return lkCall(base, key, path, query, body, dec, timeout);
}

CallError lkFetch(const std::string& base, const std::string& key, const std::string& path, const http::Query& query,
                  FetchReply& out, std::chrono::milliseconds timeout) {
  http::HttpRequest req;
  req.method = "POST";
  // The "?" is added even for an empty query.
  req.url = base + path + "?" + http::formEncode(query);
  req.body = "{}";
  req.headers = {{"X-LK", "1"}, {"Content-Type", "application/json"}, {"X-LK-PcBk", key}};
  http::HttpOptions opt;
  opt.timeout = timeout;
  opt.maxBody = kFetchMaxBody;
  auto r = http::httpDo(req, opt);
  if (!r) return lkErr{"offline", 0};
  http::HttpResponse& resp = *r;
  // A failed body read, any status other than 200, or a Content-Type not starting with "image/"
  // all give the plain "fetch <status>" error, never an lkErr code.
  if (resp.bodyError || resp.status != 200 || !hasPrefix(http::headerValue(resp.headers, "Content-Type"), "image/")) {
    return Error::New("fetch " + std::to_string(resp.status));
  }
  out.body = std::move(resp.body);
  out.headers = std::move(resp.headers);
  return {};
}

Error fromJSON(const json::Value& v, helloReply& out) {
  if (v.is_null()) return {};  // JSON null decodes into any record and leaves it as it is
  if (!v.is_object()) return Error::New(format("json: cannot unmarshal {} into helloReply", json::typeName(v)));
  helloReply h;
  // Fields are read into a scratch record and the first failure returns at once, so out changes
  // only when all four decode.
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"id", &h.id},
                             {"name", &h.name},
                             {"lan", &h.lan},
                             {"tls", &h.tls}}) {
    if (Error e = json::getString(v, name, *field)) return e;
  }
  out = std::move(h);
  return {};
}

bool getJSON(const std::string& url, const Decoder& out, std::chrono::milliseconds timeout) {
  http::HttpRequest req;
  req.url = url;
  http::HttpOptions opt;
  opt.timeout = timeout;
  opt.maxBody = kGetJSONMaxBody;
  auto r = http::httpDo(req, opt);
  if (!r || r->status != 200) return false;
  // Only the first JSON value is read, so bytes after it do not fail the call; a decoding error
  // from out gives false.
  auto v = json::parseFirst(r->body);
  if (!v) return false;
  return !out(*v);
}

bool getJSON(const std::string& url, helloReply& out, std::chrono::milliseconds timeout) {
  return getJSON(url, [&out](const json::Value& v) { return fromJSON(v, out); }, timeout);
}

bool reachable(const std::string& address) {
  http::HttpRequest req;
  req.url = trimSlashes(address) + "/rapi/hello";
  http::HttpOptions opt;
  opt.timeout = kHelloTimeout;
  opt.maxBody = 0;  // only the status counts
  auto r = http::httpDo(req, opt);
  return r && r->status == 200;
}

bool helloID(const std::string& address, const server& rec) {
  if (address.empty()) return false;
  helloReply h;
  // An address-only record accepts any ID, so there only a 200 answer with a decodable hello
  // counts.
  if (!getJSON(trimSlashes(address) + "/rapi/hello", h)) return false;
  if (rec.addressOnly()) return true;
  return h.id == rec.ID;
}

std::string helloName(const std::string& address) {
  http::HttpRequest req;
  req.url = trimSlashes(address) + "/rapi/hello";
  http::HttpOptions opt;
  opt.timeout = std::chrono::seconds(5);
  opt.maxBody = kGetJSONMaxBody;
  auto res = http::httpDo(req, opt);
  // A truncated body gives an empty name instead of parsing a cut-off answer; the status is not
  // looked at.
  if (!res || res->truncated) return "";
  auto v = json::parse(res->body);
  if (!v || !v->is_object()) return "";
  std::string name;
  if (json::getString(*v, "name", name)) return "";
  return name;
}

Result<std::string> srvBase(const server& rec, const PeerRoute& route) {
  // The peer route is tried only for a paired record with a route installed; when it fails the LAN
  // address is still probed.
  if (!rec.Code.empty() && route) {
    auto r = route(rec);  // its failure is logged there, not reported here
    if (r) return trimSlashes(*r);
  }
  if (reachable(rec.Base)) return trimSlashes(rec.Base);
  return Error::New("offline");
}

Result<std::string> keyBase(const server& rec, const PeerRoute& route) {
  // The LAN address wins only when the server there proves its identity; otherwise srvBase may
  // probe the same address again with the plain reachability check.
  if (helloID(rec.Base, rec)) return trimSlashes(rec.Base);
  return srvBase(rec, route);
}

namespace {
std::mutex peerRouteMu;
PeerRoute& peerRouteSlot() {
  static auto* r = new PeerRoute;
  return *r;
}
// The route is copied out under the lock, so replacing it with installPeerRoute does not touch a
// call already under way.
PeerRoute installedRoute() {
  std::lock_guard lk(peerRouteMu);
  return peerRouteSlot();
}
}  // namespace

void installPeerRoute(PeerRoute route) {
  std::lock_guard lk(peerRouteMu);
  peerRouteSlot() = std::move(route);
}

Result<std::string> srvBase(const server& rec) { return srvBase(rec, installedRoute()); }
Result<std::string> keyBase(const server& rec) { return keyBase(rec, installedRoute()); }

std::string randToken(std::size_t n) {
  std::string b(n, '\0');
  // A count of zero skips RAND_bytes and encodes to an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    // The random source failing is not something to work around with weaker bytes.
    std::abort();
  }
  return base64RawURLEncode(b);
}

}  // namespace lk::connect
