#include "connect/app/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "connect/app/descriptor_limit.h"
#include "connect/app/exports.h"
#include "connect/app/local_server.h"
#include "connect/app/services.h"
#include "connect/app/update_app.h"
#include "connect/app/watch_app.h"
#include "connect/backup/api.h"
#include "connect/backup/run.h"
#include "connect/common/app_version.h"
#include "connect/common/data_dir.h"
#include "connect/common/log.h"
#include "connect/common/native.h"
#include "connect/common/process_exit.h"
#include "connect/common/servers.h"
#include "connect/describe/api.h"
#include "connect/describe/loop.h"
#include "connect/describe/pass_folder.h"
#include "connect/link/join.h"
#include "connect/login/login_item.h"
#include "connect/route/table.h"
#include "connect/watch/conn.h"
#include "connect/watch/net.h"
#include "connect/watch/relay.h"
#include "http/http_client.h"
#include "lkp2p/node_facade.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

constexpr int kLocalPort = 8890;
std::atomic<bool> panelRequested{false};

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Whether something accepts a TCP connection on 127.0.0.1:port within the time.
bool somethingListens(int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Asks the running instance to show the page at url; true on status 200.
bool askShow(const std::string& url) {
  http::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(kLocalPort) + "/api/show";
  req.headers = {{"X-LK", "1"}, {"Content-Type", "application/json"}};
  json::Value body = json::Value::object();
  body["url"] = url;
  req.body = json::encode(body);
  http::HttpOptions opt;
  opt.timeout = 3s;
  opt.maxBody = 0;
  opt.redirects = http::Redirects::None;
  auto res = http::httpDo(req, opt);
  return res && res->status == 200;
}

}  // namespace

bool isLarkspanLink(const std::string& s) { return s.size() >= 11 && hasPrefix(s, "larkspan://"); }

std::string pageAddressFor(const std::string& arg) {
  std::string url = kPageRoot;
  if (isLarkspanLink(arg)) url += "#link=" + http::queryEscape(arg);
  return url;
}

void gotLink(const std::string& link) {
  if (!isLarkspanLink(link)) return;
  panelRequested = true;
  showPanel(pageAddressFor(link));
}

bool launchedHidden() {
  for (int i = 0; i < 30; ++i) {
    int st = nativeShell().lkLaunchState();
    if (st == 1) return false;
    if (st == 2) {
      logf("登入時自動打開，在背景執行");
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

int runApp(int argc, char** argv, const LoopTimes& loopTimes) {
  // A peer that closes its end must cost one request, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // No descriptor may lie past what an fd_set holds (descriptor_limit.h).
  keepDescriptorsBelowFdSetSize();
  // 1-2. Data folder and log; failures leave the app running without a log.
  const std::string dir = computeDataDir();
  setDataDir(dir);
  (void)mkdirAll(dir, 0700);
  logOpen(joinPath(dir, "connect.log"));

  // 3. The first argument.
  std::string arg = argc > 1 ? argv[1] : "";
  bool updated = false, background = false;
  if (arg == "--uninstall") return 0;
  if (arg == "--updated") {
    updated = true;
    arg.clear();
  } else if (arg == "--background") {
    background = true;
    arg.clear();
  }

  // The modules' parts of the page; a copy started with "--updated" clears
  // the update's leftovers.
  ApiHooks updHooks;
  updPrepare(dir, updated, updHooks);
  updateApiHooks([&](ApiHooks& h) {
    h.updView = updHooks.updView;
    h.update = updHooks.update;
  });

  // 4. Local HTTP mode: hand over to a running instance, else listen.
  std::unique_ptr<LocalServer> listener;
  if (envSet("LARKSPAN_CONNECT_HTTP")) {
    if (!updated && somethingListens(kLocalPort, 500ms)) {
      if (background) return 0;
      std::string url = pageAddressFor(arg);
      if (hasOwnWindow && askShow(url)) return 0;
      openBrowser(url);
      return 0;
    }
    for (int attempt = 0;; ++attempt) {
      auto l = LocalServer::listen("127.0.0.1", kLocalPort);
      if (l) {
        listener = std::move(*l);
        break;
      }
      if (!updated || attempt >= 60) {
        logf("管理頁開不起來：{}", l.error().message());
        return 1;
      }
      std::this_thread::sleep_for(250ms);
    }
  }

  // A second launch with a window hands its link to the first instance
  // before it starts a node of its own on the same folder.
  if (!nativeShell().lkClaimInstance(arg, updated, background)) return 0;
  // 5. The update's leftovers once more, now that this copy holds the port.
  if (updated) updCleanAgain();
  // Frames of description passes that ended with their process.
  removeLeftoverPassFolders(dir);

  // 6-12. The services in their order: server list, facade, link receiver,
  // listener, update channel, loops. They live as long as the process.
  ServicesConfig cfg;
  cfg.dataDir = dir;
  cfg.facade = std::make_shared<lkp2p::NodeFacade>();
  cfg.folderPicker = nativeShell().hasFolderPicker();
  cfg.loopTimes = loopTimes;
  // The connection check's word per server is part of the page's list.
  auto connCheck = std::make_shared<ConnCheck>(appWatchDeps(*cfg.servers, *cfg.facade));
  updateApiHooks([connCheck](ApiHooks& h) {
    h.connState = [connCheck](const std::string& id) { return connCheck->connGet(id); };
  });
  auto netWatch = std::make_shared<NetWatch>(appWatchDeps(*cfg.servers, *cfg.facade), [connCheck] { connCheck->wake(); });
  auto relayWatch = std::make_shared<RelayWatch>(appWatchDeps(*cfg.servers, *cfg.facade));
  auto routes = std::make_shared<RouteTable>(appRouteDeps(*cfg.servers));
  auto* services = new AppServices(std::move(cfg));
  services->routes().routeFor = [routes](const server& rec, int port) { return routes->routeFor(port, rec); };
  services->routes().dropRoute = [routes](const std::string& peer) { routes->dropRoute(peer); };
  services->addLoop({"update", updStart, updStop});
  services->addLoop({"backup", [services] { services->backupLoop().start(); },
                      [services] {
                        services->backupLoop().stop();
                        services->backupPage().stop();
                      }});
  services->addLoop({"descriptions", [services] { services->aiLoop().start(); },
                     [services] { services->aiLoop().stop(); }});
  services->addLoop({"connection check", [connCheck] { connCheck->start(); }, [connCheck] { connCheck->stop(); }});
  services->addLoop({"network watch", [netWatch] { netWatch->start(); }, [netWatch] { netWatch->stop(); }});
  services->addLoop({"relay watch", [relayWatch] { relayWatch->start(); }, [relayWatch] { relayWatch->stop(); }});
  services->start(std::move(listener));

  // 13. First showing of the window.
  Error shown;  // a delayed task the system refused
  if (updated) {
    panelRequested = true;
    if (hasOwnWindow) shown = services->after(800ms, [] { showPanel(kPageRoot); });
  } else if (isLarkspanLink(arg)) {
    shown = services->after(300ms, [arg] { gotLink(arg); });
  } else if (background) {
    logf("開機自動啟動，在背景執行");
  } else {
    shown = services->after(800ms, [] {
      if (!panelRequested && !launchedHidden()) showPanel(kPageRoot);
    });
  }
  if (shown) logf("啟動後的工作沒執行：{}", shown.message());

  // 14. The native event loop keeps the main thread.
  appExports().markReady(services->page(),
                         [services](std::function<void()> fn) { return services->spawn(std::move(fn)); });
  nativeShell().lkRunApp(appExports());
  exitNow(0);
}

}  // namespace lk::connect
