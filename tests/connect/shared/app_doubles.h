#pragma once
// Doubles for the app's services: a scripted peer facade and a bench that
// builds joining and the page handler on them, with the data folder in a
// temporary folder and every browser opening and window showing recorded.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connect/app/api.h"
#include "connect/common/log.h"
#include "connect/common/servers.h"
#include "connect/link/join.h"
#include "connect/link/links.h"
#include "lkp2p/facade.h"
#include "support/temp_dir.h"

namespace lk::test {

using namespace lk::connect;

// A facade whose answers the test sets.
class ScriptedFacade : public lkp2p::Facade {
 public:
  Error Start(const std::string&) override { return startErr; }
  bool Restart() override {
    ++restarts;
    return true;
  }
  std::string State() override { return state; }
  Result<std::string> Code() override {
    if (code.empty()) return Error::New("no node");
    return code;
  }
  std::string PeerOf(const std::string& c) override { return c.empty() ? "" : "peer-" + c; }
  Result<int> ConnectInternal(const std::string&) override {
    if (forwardPort == 0) return Error::New("no forward");
    return forwardPort;
  }
  void Disconnect(const std::string& peer) override {
    std::lock_guard lk(mu);
    disconnected.push_back(peer);
    paired.erase(peer);
  }
  void Reconnect(const std::string&) override { ++reconnects; }
  Result<bool> IsPaired(const std::string& peer) override {
    std::lock_guard lk(mu);
    return paired.count(peer) > 0;
  }
  // Pairs as the real one does, also when the server then refuses.
  Error Invite(const std::string& c, const std::string& secret) override {
    std::lock_guard lk(mu);
    invited = c + "/" + secret;
    paired.insert(PeerOf(c));
    return inviteErr;
  }
  void ListenLink(std::shared_ptr<lkp2p::LinkReceiver> r) override {
    std::lock_guard lk(mu);
    receiver = std::move(r);
  }

  std::mutex mu;
  std::atomic<int> restarts{0}, reconnects{0};
  int forwardPort = 0;
  Error startErr;
  Error inviteErr;
  std::string code = "MYCODE-_";
  std::string state = R"({"error":"","peers":null,"state":"ready"})";
  std::string invited;
  std::vector<std::string> disconnected;
  std::set<std::string> paired;
  std::shared_ptr<lkp2p::LinkReceiver> receiver;
};

// Records addresses handed to the browser or the window.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> urls;
  void operator()(const std::string& u) {
    std::lock_guard lk(mu);
    urls.push_back(u);
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return urls;
  }
};

// Joining and the page handler on a scripted facade, a server list in a
// temporary folder, and "connect.log" beside it.
class AppBench {
 public:
  explicit AppBench(std::shared_ptr<lkp2p::Facade> facade = std::make_shared<ScriptedFacade>())
      : facade_(std::move(facade)), servers(dir.file("servers.json")) {
    servers.load();
    logOpen(dir.file("connect.log"));
    JoinDeps jd;
    jd.servers = &servers;
    jd.facade = facade_.get();
    jd.routes = &routes;
    jd.computerName = [] { return std::string("Test PC"); };
    jd.openBrowser = [this](const std::string& u) { opened(u); };
    joiner = std::make_unique<Joiner>(std::move(jd));
  }
  ~AppBench() { logClose(); }

  // The page handler; `edit` changes the collaborators first.
  PageApi makePage(const std::function<void(PageDeps&)>& edit = {}) {
    PageDeps d;
    d.servers = &servers;
    d.facade = facade_.get();
    d.joiner = joiner.get();
    d.routes = &routes;
    d.linkQR = [this] { return linkQR(*facade_, secret, "Test PC"); };
    d.computerName = [] { return std::string("Test PC"); };
    d.showPanel = [this](const std::string& u) { shown(u); };
    d.quit = [this] { ++quits; };
    if (edit) edit(d);
    return PageApi(std::move(d));
  }

  std::string logText() { return readAll(dir.file("connect.log")); }

  TempDir dir;
  std::shared_ptr<lkp2p::Facade> facade_;
  ServerList servers;
  BrowserRoutes routes;
  LinkSecret secret;
  Recorder opened, shown;
  std::atomic<int> quits{0};
  std::unique_ptr<Joiner> joiner;
};

}  // namespace lk::test
