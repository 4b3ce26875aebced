#pragma once
// The app's top (connect/app): start-up, the owner of the services, the page
// API and the embedded page, the local server and the native exports. It may
// use every room of the app; the rooms beside each other meet only here.
//
// The one owner of the app's services: the server list, the peer facade and
// its link receiver, the browser routes, joining, the page handler, the local
// listener and the long-lived loops. It starts them in the app's order and
// can stop and join every thread it started.
//
// Seams for modules that plug in from outside:
// - routes(): the browser route (front proxies). Set its members before
//   start(); joining and the page read them through the owner.
// - addLoop(): a long-lived loop with its start and stop; loops start in the
//   order added and stop in reverse.
// - moduleApiHooks() (api.h): the modules' parts of the page, read at start().
//
// Threads: start() and stop() are called by one thread (the main thread at
// start-up, a test's thread). The listener serves on a thread of the owner;
// delayed tasks (after()) and page tasks (spawn()) run on its task group.
// stop() closes the listener, stops the loops, cancels delayed tasks, and
// joins everything; a task that is blocked in a long call (joining a server)
// is waited for.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "connect/app/api.h"
#include "connect/app/local_server.h"
#include "connect/backup/api.h"
#include "connect/backup/run.h"
#include "connect/common/servers.h"
#include "connect/describe/loop.h"
#include "connect/describe/queue.h"
#include "connect/link/join.h"
#include "connect/link/links.h"
#include "lkp2p/facade.h"
#include "talvocore/core/task_group.h"

namespace lk::connect {

// The loops' waits; a test program of the whole app shortens them.
struct LoopTimes {
  std::chrono::milliseconds backupFirst = kLoopFirst;
  std::chrono::milliseconds aiFirst = kAiLoopFirst;
  std::chrono::milliseconds aiMore = kAiLoopMore;
};

struct ServicesConfig {
  std::string dataDir;                     // the app's data folder
  std::shared_ptr<lkp2p::Facade> facade;   // required
  ServerList* servers = &serverList();     // the list the backup and description loops read
  Clock* clock = &realClock();
  // Collaborators the tests replace; empty members take the app's own.
  std::function<std::string()> computerName;             // default: computerName()
  std::function<void(const std::string& url)> openBrowser;  // default: openBrowser()
  std::function<void(const std::string& url)> showPanel;    // default: showPanel()
  std::function<void()> quit;              // "/api/quit"; default: exit 0 after 300 ms
  std::function<void()> listenerEnded;     // serving ended on its own; default: exit 1
  std::function<bool()> metered;           // default: metered()
  std::function<std::function<void()>()> keepAwake;  // default: keepAwake()
  std::function<std::string()> pickFolder;           // default: pickFolder()
  std::function<Error(const std::string& path)> trash;  // default: trashFile()
  std::function<std::string()> homeDir;              // default: $HOME
  // Whether the description engine in force describes freshly backed-up
  // files; default: LARKSPAN_AI_ENGINE is "apple".
  std::function<bool()> describesFresh;
  LoopTimes loopTimes;
  bool folderPicker = false;
};

class AppServices {
 public:
  explicit AppServices(ServicesConfig cfg);
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;
  ~AppServices();  // stop()

  struct Loop {
    std::string name;
    std::function<void()> start;
    std::function<void()> stop;  // ends the loop and joins its threads
  };
  void addLoop(Loop loop);

  // Start-up from the server list on: loads "servers.json" and brings the
  // login item in line, starts the facade ("點對點無法啟動：%v" on failure),
  // installs the link receiver, logs "小幫手 %s 啟動", serves the page on the
  // listener (when given), runs beforeLoops (the update channel), then
  // starts the loops in order.
  void start(std::unique_ptr<LocalServer> listener, const std::function<void()>& beforeLoops = {});
  // Stops and joins everything start() and the tasks started since.
  void stop();

  // Runs fn after d on a task of the owner; stop() cancels the wait. The
  // error (fn never runs) when the system refuses the task's thread.
  [[nodiscard]] Error after(std::chrono::milliseconds d, std::function<void()> fn);
  // Runs fn on a task of the owner; the error (fn not run) as for after().
  [[nodiscard]] Error spawn(std::function<void()> fn);

  ServerList& servers() { return *cfg_.servers; }
  lkp2p::Facade& facade() { return *cfg_.facade; }
  BrowserRoutes& routes() { return routes_; }
  Joiner& joiner() { return *joiner_; }
  PageApi& page() { return *page_; }
  // The backup and description loops, built here; added with addLoop in the
  // app's order.
  BackupLoop& backupLoop() { return *backup_; }
  AiLoop& aiLoop() { return *ai_; }
  // The description loop's server-queue pass (also the page's redo request).
  AiQueue& aiQueue() { return *queue_; }
  // The backup part of the page (its claim pollers and free-space tasks).
  BackupPage& backupPage() { return *bkPage_; }
  LinkSecret& linkSecret() { return secret_; }
  // The link QR text of "/api/linkqr".
  std::string linkQR();
  // The listener's port (0 without one).
  int listenerPort() const;

 private:
  ServicesConfig cfg_;
  BrowserRoutes routes_;
  LinkSecret secret_;
  std::unique_ptr<Joiner> joiner_;
  std::unique_ptr<PageApi> page_;
  std::unique_ptr<AiQueue> queue_;
  std::unique_ptr<AiLoop> ai_;
  std::unique_ptr<BackupLoop> backup_;
  std::unique_ptr<BackupPage> bkPage_;
  std::vector<Loop> loops_;
  std::vector<Loop> started_;  // in start order

  class LinkGate;
  std::shared_ptr<LinkGate> linkGate_;
  std::unique_ptr<LocalServer> listener_;
  std::thread serving_;
  std::atomic<bool> stopping_{false};
  ContextPtr tasksCtx_;
  core::TaskGroup tasks_;
  bool running_ = false;
};

}  // namespace lk::connect
