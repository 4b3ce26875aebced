/*
 * Asks a server's "/rapi/hello" with one GET, with no redirects followed, and decodes the JSON
 * object it returns. It is asked over the peer address in plain HTTP, or on a LAN host to check
 * that the reported ID matches, with HTTPS pinned when a fingerprint is given. Every failure
 * becomes empty values or false.
 */
#include "connect/route/hello.h"

#include "base/text.h"
#include "http/http_client.h"

namespace lk::connect {
namespace {

// One GET of a hello answer; false on no answer or an answer that does not decode.
bool getHello(const std::string& url, const http::HttpOptions& opt, helloReply& out) {
  http::HttpRequest req;
  req.url = url;
  auto res = http::httpDo(req, opt);
  // A truncated or damaged body counts as no answer; it is never parsed in part.
  if (!res || res->truncated || res->bodyError) return false;
  auto v = json::parseFirst(res->body);
  if (!v || !v->is_object()) return false;
  // A falsy result from fromJSON means the object decoded.
  return !fromJSON(*v, out);
}

}  // namespace

std::string hostOf(const std::string& address) {
  std::string_view s = address;
  if (hasPrefix(s, "http://")) {
    s.remove_prefix(7);
  } else if (hasPrefix(s, "https://")) {
    s.remove_prefix(8);
  }
  return std::string(s.substr(0, s.find('/')));
}

helloReply p2pHello(const std::string& p2pAddr) {
  http::HttpOptions opt;
  opt.timeout = kP2pHelloTimeout;
  opt.connectTimeout = kP2pDialTimeout;
  opt.maxBody = kGetJSONMaxBody;
  opt.redirects = http::Redirects::None;
  helloReply h;
  if (!getHello("http://" + p2pAddr + "/rapi/hello", opt, h)) return {};
  h.lan = trimSlashes(h.lan);
  return h;
}

bool quickHello(const std::string& address, const std::string& wantID, const std::string& fingerprint) {
  std::string host = hostOf(address);
  if (host.empty() || wantID.empty()) return false;
  http::HttpOptions opt;
  opt.timeout = kQuickHelloTimeout;
  opt.connectTimeout = kLanDialTimeout;
  opt.maxBody = kGetJSONMaxBody;
  opt.redirects = http::Redirects::None;
  std::string scheme = "http";
  if (!fingerprint.empty()) {
    scheme = "https";
    opt.certCheck = http::pinnedCert(fingerprint);
  }
  helloReply h;
  if (!getHello(scheme + "://" + host + "/rapi/hello", opt, h)) return false;
  return !h.id.empty() && h.id == wantID;
}

}  // namespace lk::connect
