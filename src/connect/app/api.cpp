/*
 * Serves the page's local requests: handle gates each request on the local host, the X-LK marker
 * and a percent-decoded path, then answers with the page, its script, the state list or an API
 * route served by PageDeps collaborators and module hooks. Modules register their hook members
 * through updateApiHooks under hooksMu. The services take a copy with moduleApiHooks for each
 * PageApi, so handle reads its own copy without locking. lkGoRequest wraps handle for the shell's
 * in-process requests.
 */
#include "connect/app/api.h"

#include <mutex>
#include <set>
#include <thread>

#include "connect/app/page_assets.h"
#include "connect/common/app_version.h"
#include "connect/common/log.h"
#include "connect/common/native.h"
#include "connect/common/servers.h"
#include "connect/link/join.h"
#include "shell/shell.h"
#include "ver/release_tables.h"

namespace lk::connect {
namespace {

std::mutex hooksMu;
ApiHooks& hooksSlot() {
  // Allocated and never deleted, so the slot is not destroyed at exit.
  static auto* h = new ApiHooks;
  return *h;
}

PageAnswer plain(int status, const char* text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}
PageAnswer forbidden() { return plain(403, "forbidden"); }
PageAnswer notFound() { return plain(404, "404 page not found"); }

PageAnswer jsonAnswer(const json::Value& v) { return {200, "application/json", json::encode(v) + "\n"}; }
// API errors are sent with status 200, carrying the word in the `error` member.
PageAnswer errorAnswer(const std::string& word) {
  json::Value v = json::Value::object();
  v["error"] = word;
  return jsonAnswer(v);
}
PageAnswer okAnswer() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return jsonAnswer(v);
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a request target, without its query; false when the
// target is not a valid origin-form or absolute address.
bool targetPath(std::string_view target, std::string& path) {
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    std::size_t schemeEnd = target.find("://") + 3;
    std::size_t slash = target.find_first_of("/?#", schemeEnd);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') return false;
  // The query and fragment are cut before decoding, so an encoded "%3F" stays part of the path.
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  path.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    // A '%' needs two hex digits after it: "/a%4" and "/a%zz" fail, while "/a%2Fb" decodes to
    // "/a/b".
    if (i + 2 >= raw.size()) return false;
    int hi = unhex(raw[i + 1]), lo = unhex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string stringMember(const json::Value& body, const char* name) {
  std::string out;
  // Yields an empty string whenever getString's result tests true, otherwise the member's text, so
  // the routes below get a string rather than an error.
  if (json::getString(body, name, out)) return "";
  return out;
}

}  // namespace

void updateApiHooks(const std::function<void(ApiHooks&)>& edit) {
  // Editing in place under hooksMu lets each module set its own members without losing another
  // module's.
  std::lock_guard lk(hooksMu);
  edit(hooksSlot());
}
ApiHooks moduleApiHooks() {
  std::lock_guard lk(hooksMu);
  return hooksSlot();
}

json::Value PageApi::pageState() {
  const ApiHooks& h = d_.hooks;
  std::vector<server> list = d_.servers->list();  // copy; the lock is released here
  json::Value servers = json::Value::array();
  for (const server& s : list) {
    json::Value o = json::Value::object();
    o["id"] = s.ID;
    o["name"] = s.Name;
    o["base"] = s.Base;
    o["peer"] = s.Peer;
    // A hook left empty puts null (or an empty conn string) in the entry.
    o["bk"] = h.bkView ? h.bkView(s.ID) : json::Value(nullptr);
    o["conn"] = h.connState ? h.connState(s.ID) : std::string();
    servers.push_back(std::move(o));
  }
  json::Value v = json::Value::object();
  v["servers"] = std::move(servers);
  // The facade's State() text is embedded as parsed JSON; text that does not parse gives null.
  auto state = json::parse(d_.facade->State());
  v["state"] = state ? *state : json::Value(nullptr);
  v["version"] = appVersion();
  v["label"] = ver::Label(appVersion());
  v["update"] = h.updView ? h.updView() : json::Value(nullptr);
  v["bkSuggest"] = h.bkSuggest ? h.bkSuggest() : json::Value(nullptr);
  v["bkPick"] = d_.folderPicker;
  return v;
}

PageAnswer PageApi::removeServer(const std::string& id) {
  const BrowserRoutes* routes = d_.routes;
  // The callback runs for each removed server, dropping its front proxy route when it has a peer;
  // the peers are then disconnected after remove returns.
  auto dropped = d_.servers->remove(id, [&](const server& s) {
    if (!s.Peer.empty() && routes && routes->dropRoute) routes->dropRoute(s.Peer);
  });
  for (const server& s : dropped) {
    if (s.Peer.empty()) continue;
    lkp2p::Facade* facade = d_.facade;
    auto task = [facade, peer = s.Peer] { facade->Disconnect(peer); };
    // The copy stays for the request's own thread should the task's be refused.
    if (!d_.spawn || d_.spawn(task)) task();
  }
  return okAnswer();
}

PageAnswer PageApi::handle(const PageRequest& req) {
  // Both gates come first: a foreign Host is refused, and any method but GET needs the X-LK
  // marker.
  if (req.host != kLocalHost) return forbidden();
  if (req.method != "GET" && !req.marker) return forbidden();
  std::string path;
  if (!targetPath(req.target, path)) return plain(400, "bad request");
  static const std::set<std::string, std::less<>> readRoutes = {"/", "/qrcode.js", "/api/list", "/api/linkqr"};
  bool reads = readRoutes.count(path) > 0;
  // Only the four read routes may be fetched without the marker, even with GET.
  if (!reads && !req.marker) return forbidden();
  // The longest served route, "/api/bk/cleanclose", has 18 characters, so a longer path cannot
  // match.
  if (path.empty() || path.size() > 18) return notFound();

  if (path == "/") return {200, "text/html; charset=utf-8", std::string(pageHTML())};
  if (path == "/qrcode.js") return {200, "text/javascript; charset=utf-8", std::string(qrcodeJS())};
  if (path == "/api/list") return jsonAnswer(pageState());
  if (path == "/api/linkqr") {
    json::Value v = json::Value::object();
    v["qr"] = d_.linkQR ? d_.linkQR() : std::string();
    v["name"] = d_.computerName ? d_.computerName() : std::string();
    return jsonAnswer(v);
  }

  // Every other route reads a JSON object; anything else reads as {}.
  json::Value body = json::Value::object();
  // A body over kMaxRequestBody, invalid JSON or a non-object leaves body as {}.
  if (req.body.size() <= kMaxRequestBody) {
    if (auto parsed = json::parse(req.body); parsed && parsed->is_object()) body = std::move(*parsed);
  }

  if (path == "/api/open" && d_.joiner) {
    JoinResult r = d_.joiner->open(stringMember(body, "id"));
    if (!r.error.empty()) return errorAnswer(r.error);
    json::Value v = json::Value::object();
    v["url"] = r.url;
    return jsonAnswer(v);
  }
  if (path == "/api/join" && d_.joiner) {
    JoinResult r = d_.joiner->join(stringMember(body, "link"));
    if (!r.error.empty()) return errorAnswer(r.error);
    json::Value v = json::Value::object();
    v["url"] = r.url;
    return jsonAnswer(v);
  }
  if (path == "/api/remove") return removeServer(stringMember(body, "id"));
  if (path == "/api/show") {
    std::string url = stringMember(body, "url");
    // Only URLs starting with kPageRoot are shown; any other value opens kPageRoot itself.
    if (d_.showPanel) d_.showPanel(url.rfind(kPageRoot, 0) == 0 ? url : std::string(kPageRoot));
    return okAnswer();
  }
  if (path == "/api/quit" && d_.quit) {
    d_.quit();
    return okAnswer();
  }
  const ApiHooks& h = d_.hooks;
  if (path == "/api/update" && h.update) return jsonAnswer(h.update(body));
  if (path.rfind("/api/bk/", 0) == 0 && h.bkAPI) {
    static const std::set<std::string, std::less<>> bkRoutes = {
        "/api/bk/ai",   "/api/bk/now",  "/api/bk/off",    "/api/bk/opt",     "/api/bk/add",
        "/api/bk/del",  "/api/bk/link", "/api/bk/pick",   "/api/bk/redo",    "/api/bk/cancel",
        "/api/bk/aimodel", "/api/bk/cleando", "/api/bk/cleanscan", "/api/bk/cleanclose"};
    // Unknown /api/bk/ paths are answered 404 before bkAPI sees them; a hook error becomes
    // {"error": message} with status 200.
    if (!bkRoutes.count(path)) return notFound();
    auto r = h.bkAPI(path, body);
    if (!r) return errorAnswer(r.error().message());
    return jsonAnswer(*r);
  }
  return notFound();
}

std::string PageApi::lkGoRequest(std::string_view method, std::string_view pathWithQuery, bool marker,
                        std::string_view body) {
  PageRequest req;
  req.method = std::string(method);
  // The absolute target and the kLocalHost host let shell requests pass handle's host gate.
  req.target = "http://" + std::string(kLocalHost) + std::string(pathWithQuery);
  req.host = kLocalHost;
  req.marker = marker;
  req.body = std::string(body);
  PageAnswer a = handle(req);
  std::string path;
  if (targetPath(req.target, path) && path == "/") logf("視窗載入管理頁（{}）", a.status);
  return shell::packAnswer(a.status, a.contentType, a.body);
}

}  // namespace lk::connect
