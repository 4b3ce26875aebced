/*
 * Builds the app's services from one config and runs them. The constructor fills each empty
 * collaborator with the app's own default. It then builds the joiner first, followed by the
 * description queue and loop, the backup loop, the backup page and the page API, wiring each part
 * to the others through lambdas that call back into this object. start() loads the server list,
 * starts the peer facade behind a LinkGate, serves the page on its own thread and starts the added
 * loops in order. stop() undoes all of this in reverse and joins every thread and task.
 */
#include "connect/app/services.h"

#include <cstdlib>

#include "base/files.h"
#include "base/thread_start.h"
#include "connect/common/app_version.h"
#include "connect/common/computer_name.h"
#include "connect/common/log.h"
#include "connect/common/native.h"
#include "connect/common/process_exit.h"
#include "connect/describe/api.h"
#include "connect/describe/engine.h"
#include "connect/describe/power.h"
#include "connect/describe/queue.h"
#include "connect/link/homecall.h"
#include "connect/login/login_item.h"

namespace lk::connect {

// Hands phone links to the app's receiver until the services stop; stopping
// waits for a link being joined. The facade may keep this object after that.
class AppServices::LinkGate : public lkp2p::LinkReceiver {
 public:
  explicit LinkGate(std::unique_ptr<AppLinkReceiver> inner) : inner_(std::move(inner)) {}
  // The call is counted as active under the lock before it is handed on, so close() cannot return
  // while a link is being joined. Once the gate is closed, every new link gets "badLink" without
  // reaching the inner receiver. The inner call runs outside the lock, so several links can be
  // joined at the same time.
  std::string Receive(const std::string& secret, const std::string& link) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return "badLink";
      ++active_;
    }
    std::string word = inner_->Receive(secret, link);
    std::lock_guard lk(mu_);
    // The last call to finish wakes close(), which waits on this condition for active_ to reach
    // zero.
    if (--active_ == 0) idle_.notify_all();
    return word;
  }
  // Setting closed_ first stops new calls from starting; the wait then lasts as long as the
  // slowest join already under way.
  void close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    idle_.wait(lk, [this] { return active_ == 0; });
  }

 private:
  std::unique_ptr<AppLinkReceiver> inner_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int active_ = 0;
};

AppServices::AppServices(ServicesConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.computerName) cfg_.computerName = [] { return computerName(); };
  if (!cfg_.openBrowser) cfg_.openBrowser = [](const std::string& url) { openBrowser(url); };
  if (!cfg_.showPanel) cfg_.showPanel = [](const std::string& url) { showPanel(url); };
  if (!cfg_.quit) cfg_.quit = [] { exitAfter(std::chrono::milliseconds(300), 0); };
  if (!cfg_.listenerEnded) cfg_.listenerEnded = [] { exitNow(1); };
  if (!cfg_.metered) cfg_.metered = [] { return metered(); };
  if (!cfg_.keepAwake) cfg_.keepAwake = [] { return keepAwake(); };
  if (!cfg_.pickFolder) cfg_.pickFolder = [] { return pickFolder(); };
  if (!cfg_.trash) cfg_.trash = [](const std::string& path) { return trashFile(path); };
  if (!cfg_.homeDir) cfg_.homeDir = [] {
    const char* h = std::getenv("HOME");
    return std::string(h ? h : "");
  };
  // This default reads the engine name on each call, not once at construction.
  if (!cfg_.describesFresh) cfg_.describesFresh = [] { return aiEngine() == "apple"; };
  // The context is a cancellable child of the background context; stop() cancels it to cut short
  // the waits of after().
  tasksCtx_ = Context::withCancel(Context::background());

  // The joiner is built before the other parts because their base lambdas call joiner_->p2pOpen;
  // those lambdas read joiner_ when they run.
  JoinDeps jd;
  jd.servers = cfg_.servers;
  jd.facade = cfg_.facade.get();
  jd.routes = &routes_;
  jd.computerName = cfg_.computerName;
  jd.openBrowser = cfg_.openBrowser;
  jd.clock = cfg_.clock;
  joiner_ = std::make_unique<Joiner>(std::move(jd));

  // The loops reach a paired server through joining's peer route.
  auto base = [this](const server& rec) {
    // keyBase receives a function that opens a peer route to a server through the joiner. The
    // queue, the AI loop, the backup loop and the backup page all share this same lambda.
    return keyBase(rec, [this](const server& r) { return joiner_->p2pOpen(r); });
  };
  AiQueueDeps qd;
  qd.servers = cfg_.servers;
  qd.onAC = [] { return onAC(); };
  qd.metered = cfg_.metered;
  qd.keepAwake = cfg_.keepAwake;
  qd.keyBase = base;
  qd.dataDir = cfg_.dataDir;
  qd.clock = cfg_.clock;
  queue_ = std::make_unique<AiQueue>(std::move(qd));

  AiLoopDeps ad;
  ad.servers = cfg_.servers;
  ad.keyBase = base;
  ad.keepAwake = cfg_.keepAwake;
  ad.onAC = [] { return onAC(); };
  ad.dataDir = cfg_.dataDir;
  // The AI loop's server-queue pass runs through queue_, which is built just above.
  ad.queuePass = [this](const std::string& b, const server& rec) { return queue_->pass(b, rec); };
  ad.clock = cfg_.clock;
  ad.first = cfg_.loopTimes.aiFirst;
  ad.more = cfg_.loopTimes.aiMore;
  ai_ = std::make_unique<AiLoop>(std::move(ad));

  BackupDeps bd;
  bd.servers = cfg_.servers;
  bd.keyBase = base;
  bd.metered = cfg_.metered;
  bd.keepAwake = cfg_.keepAwake;
  bd.clock = cfg_.clock;
  bd.first = cfg_.loopTimes.backupFirst;
  bd.describesFresh = cfg_.describesFresh;
  // The backup loop hands each freshly backed-up batch to the AI loop's fresh store. Because ai_
  // is built before backup_, the pointer is already set when this runs.
  bd.fresh = [this](const std::string& id, const std::string& b, const std::vector<bkItem>& items,
                    const std::set<std::string>& failed) { ai_->storeFresh(id, {b, items, failed}); };
  backup_ = std::make_unique<BackupLoop>(std::move(bd));

  BackupPageDeps kd;
  kd.servers = cfg_.servers;
  kd.srvBase = [this](const server& rec) {
    return srvBase(rec, [this](const server& r) { return joiner_->p2pOpen(r); });
  };
  kd.keyBase = base;
  kd.openBrowser = cfg_.openBrowser;
  kd.showPanel = cfg_.showPanel;
  kd.pickFolder = cfg_.pickFolder;
  kd.trash = cfg_.trash;
  kd.homeDir = cfg_.homeDir;
  kd.computerName = cfg_.computerName;
  kd.clock = cfg_.clock;
  kd.ai.view = aiView;
  kd.ai.kick = aiKick;
  kd.ai.redo = [this](const std::string& id) { return queue_->redoRequest(id); };
  kd.ai.model = [this](const std::string& model) { return aiChooseModel(*cfg_.servers, model); };
  bkPage_ = std::make_unique<BackupPage>(std::move(kd));

  PageDeps pd;
  pd.servers = cfg_.servers;
  pd.facade = cfg_.facade.get();
  pd.joiner = joiner_.get();
  pd.routes = &routes_;
  pd.linkQR = [this] { return linkQR(); };
  pd.computerName = cfg_.computerName;
  pd.showPanel = cfg_.showPanel;
  pd.folderPicker = cfg_.folderPicker;
  pd.quit = cfg_.quit;
  pd.spawn = [this](std::function<void()> fn) { return spawn(std::move(fn)); };
  // The modules' hooks come first; the three backup hooks are then overwritten so that they reach
  // this object's backup page.
  pd.hooks = moduleApiHooks();
  pd.hooks.bkView = [this](const std::string& id) { return bkPage_->view(id); };
  pd.hooks.bkAPI = [this](const std::string& path, const json::Value& body) { return bkPage_->api(path, body); };
  pd.hooks.bkSuggest = [this] { return bkPage_->suggest(); };
  page_ = std::make_unique<PageApi>(std::move(pd));
}

AppServices::~AppServices() { stop(); }

void AppServices::addLoop(Loop loop) { loops_.push_back(std::move(loop)); }

std::string AppServices::linkQR() {
  return connect::linkQR(*cfg_.facade, secret_, cfg_.computerName());
}

int AppServices::listenerPort() const { return listener_ ? listener_->port() : 0; }

void AppServices::start(std::unique_ptr<LocalServer> listener, const std::function<void()>& beforeLoops) {
  // A second start() does nothing. running_ also tells stop() whether the peer route must be
  // removed.
  if (running_) return;
  running_ = true;

  // The server list, and the login item in line with it.
  ServerList& list = *cfg_.servers;
  list.setPath(joinPath(cfg_.dataDir, "servers.json"));
  // Every save of the list brings the login item back in line; the call after load() does the same
  // for the list as it was loaded.
  list.setSaveHook([](const std::vector<server>& l) { autostartSync(l); });
  list.load();
  autostartSync(list.list());

  // The peer facade and the receiver of phone links.
  if (Error e = cfg_.facade->Start(joinPath(cfg_.dataDir, "p2p"))) logf("點對點無法啟動：{}", e.message());
  auto show = cfg_.showPanel;
  // The facade may keep the gate after stop(). The show callback copies showPanel rather than
  // going through this.
  linkGate_ = std::make_shared<LinkGate>(std::make_unique<AppLinkReceiver>(
      secret_, [this](const std::string& link) { return joiner_->join(link).error; },
      [show] {
        if (hasOwnWindow) show(kPageRoot);
      }));
  cfg_.facade->ListenLink(linkGate_);
  // The loops reach paired servers through joining's peer route.
  installPeerRoute([this](const server& rec) { return joiner_->p2pOpen(rec); });

  logf("小幫手 {} 啟動", appVersion());

  // Serve the page and API; serving that ends on its own ends the process.
  if (listener) {
    listener_ = std::move(listener);
    // serve() blocks until close(). If it returns while stopping_ is still false, listenerEnded
    // runs (by default it exits with 1).
    auto serving = startThread([this] {
      (void)listener_->serve([this](const PageRequest& r) { return page_->handle(r); });
      if (!stopping_) cfg_.listenerEnded();
    });
    if (serving.ok()) {
      serving_ = std::move(*serving);
    } else {
      // The page cannot be served: as when serving ends on its own.
      logf("管理頁開不起來：{}", serving.error().message());
      // A thread the system refuses is treated the same as serving that ended on its own.
      cfg_.listenerEnded();
    }
  }

  if (beforeLoops) beforeLoops();
  for (Loop& l : loops_) {
    if (l.start) l.start();
    // A loop is recorded only after its start has run, so stop() stops only loops that started,
    // and in reverse order.
    started_.push_back(l);
  }
}

void AppServices::stop() {
  // The exchange makes the body run only once, even when the destructor calls stop() again.
  if (stopping_.exchange(true)) return;
  // The listener is closed and its thread joined first, so no page request is still running when
  // the gate, the loops and the tasks are stopped after it.
  if (listener_) listener_->close();
  if (serving_.joinable()) serving_.join();
  if (linkGate_) linkGate_->close();
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    if (it->stop) it->stop();
  }
  started_.clear();
  backup_->stop();
  ai_->stop();
  bkPage_->stop();
  tasksCtx_->cancel();
  tasks_.wait();
  autostartWaitIdle();
  if (running_) installPeerRoute({});
}

Error AppServices::after(std::chrono::milliseconds d, std::function<void()> fn) {
  ContextPtr ctx = tasksCtx_;
  Clock* clock = cfg_.clock;
  return tasks_.spawn([ctx, clock, d, fn = std::move(fn)] {
    // fn runs only when the sleep returns true and the context has not been cancelled, so a wait
    // cut short by stop() drops fn.
    if (clock->sleep(ctx.get(), d) && !ctx->done()) fn();
  });
}

// Page tasks share the same group as the delayed tasks; stop() waits for them but does not cancel
// them.
Error AppServices::spawn(std::function<void()> fn) { return tasks_.spawn(std::move(fn)); }

}  // namespace lk::connect
