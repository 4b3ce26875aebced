#pragma once
// The local request handler behind the page: the gate, the page, the QR-code
// script and the local API under "/api/". Requests come from the shell's
// scheme handler (lkGoRequest) or, in local HTTP mode, from the listener on
// 127.0.0.1:8890; both carry the host "127.0.0.1:8890".
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "lkp2p/facade.h"

namespace lk::connect {

inline constexpr const char* kLocalHost = "127.0.0.1:8890";
// Request bodies the page sends are small JSON objects.
inline constexpr std::size_t kMaxRequestBody = 64 * 1024;

struct PageRequest {
  std::string method = "GET";
  std::string target;  // origin form ("/api/list?x") or absolute ("http://127.0.0.1:8890/api/list")
  std::string host;    // the Host header
  bool marker = false; // the header X-LK is exactly "1"
  std::string body;
};

struct PageAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Parts of the page state and routes that other modules provide. Members left
// empty are written as null; routes without a provider are not served.
struct ApiHooks {
  std::function<json::Value(const std::string& serverID)> bkView;
  std::function<std::string(const std::string& serverID)> connState;
  std::function<json::Value()> updView;
  std::function<json::Value()> bkSuggest;
  // "/api/update": the request body; gives the answer object.
  std::function<json::Value(const json::Value& body)> update;
  // "/api/bk/...": path and body; a value, or an error word.
  std::function<Result<json::Value>(const std::string& path, const json::Value& body)> bkAPI;
};
// The modules' parts of the page, registered at start-up (each module sets
// its own members and keeps the others); the app's services hand a copy to
// the page handler when they make it.
void updateApiHooks(const std::function<void(ApiHooks&)>& edit);
ApiHooks moduleApiHooks();

class Joiner;
struct BrowserRoutes;
class ServerList;

// What the page handler works with; the app's services fill it, tests give
// doubles. Routes whose collaborator is missing are not served (404).
struct PageDeps {
  ServerList* servers = nullptr;         // required
  lkp2p::Facade* facade = nullptr;       // required
  Joiner* joiner = nullptr;              // "/api/join", "/api/open"
  const BrowserRoutes* routes = nullptr; // front proxies dropped by "/api/remove"
  std::function<std::string()> linkQR;   // "/api/linkqr"
  std::function<std::string()> computerName;
  std::function<void(const std::string& url)> showPanel;
  bool folderPicker = false;             // `bkPick` of "/api/list"
  // "/api/quit": called after the answer is made; it ends the process 300 ms later.
  std::function<void()> quit;
  // Runs a task that its owner stops and joins ("/api/remove"'s Disconnect);
  // the error when the system refuses its thread (the task then runs on the
  // request's own).
  std::function<Error(std::function<void()>)> spawn;
  ApiHooks hooks;
};

// The local request handler. handle runs on many tasks at once and holds no
// lock of its own.
class PageApi {
 public:
  explicit PageApi(PageDeps deps) : d_(std::move(deps)) {}

  PageAnswer handle(const PageRequest& req);
  // The in-process form used by the shell: serves the request as host
  // 127.0.0.1:8890 and packs the answer (status, newline, content type,
  // newline, body). A request for "/" is logged with its status.
  std::string lkGoRequest(std::string_view method, std::string_view pathWithQuery, bool marker,
                          std::string_view body);

 private:
  json::Value pageState();
  PageAnswer removeServer(const std::string& id);
  PageDeps d_;
};

}  // namespace lk::connect
