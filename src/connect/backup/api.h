#pragma once
// Backup (connect/backup): records and status, linking and folders, the scan,
// runs and uploads, free space and the page's backup routes. It uses
// connect/link (home-server calls, links) and connect/common; the app's top
// hands in the rest through BackupPageDeps and BackupDeps.
//
// The backup part of the page's interface: the `bk` member of each server in
// "/api/list" (view), the routes under "/api/bk/" (api) and the suggested
// folders (suggest). It runs on the page's request tasks and meets the backup
// loop only through bkMu, the server list and the wake-ups.
//
// Linking: the server's own page confirms the computer (opened in the
// browser with a one-time token in the fragment); a poller task asks the
// server every 2 seconds, for up to 10 minutes, whether the key for that
// token is ready, stores it and revokes an older one.
//
// Free space: finds the photos and videos in a server's backed-up folders
// that are older than a chosen age and that the server confirms it holds,
// and on request moves them to the Trash (never deletes them). One job per
// server, kept in cleanJobs under bkMu.
//
// Threads: the claim pollers, the searches and the moves run as tasks of the
// object; stop() (and the destructor) ends their waits and joins them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "connect/backup/state.h"
#include "connect/common/servers.h"
#include "talvocore/core/task_group.h"

namespace lk::connect {

// What the descriptions add to this interface; members left empty are
// treated as "no description engine" (no `ai` view, "redo" and "aimodel"
// refused with "badAction").
struct BkAIHooks {
  std::function<std::optional<json::Value>(const server& rec)> view;  // the `ai` member, or none
  std::function<void()> kick;                                          // wakes the description loop
  std::function<Result<std::int64_t>(const std::string& id)> redo;     // the queue pass's redo request
  std::function<Error(const std::string& model)> model;                // the "aimodel" action
};

// What the backup page reaches outside its records; the services' owner
// fills it, tests give doubles. Members marked required must be set.
struct BackupPageDeps {
  ServerList* servers = nullptr;  // required
  // The server's address for linking and unlinking (its stored address, else
  // the peer link) and for the free-space check (LAN first).
  std::function<Result<std::string>(const server& rec)> srvBase;  // required
  std::function<Result<std::string>(const server& rec)> keyBase;  // required
  std::function<void(const std::string& url)> openBrowser;        // required
  std::function<void(const std::string& url)> showPanel;          // required
  std::function<std::string()> pickFolder;                        // required; "" when cancelled
  std::function<Error(const std::string& path)> trash;            // required
  std::function<std::string()> homeDir;                           // required
  std::function<std::string()> computerName;                      // required
  std::function<void()> kick;  // wakes the backup loop; default: bkKick
  Clock* clock = &realClock(); // the pollers' waits and deadline, free space's cut-off
  BkAIHooks ai;
};

class BackupPage {
 public:
  explicit BackupPage(BackupPageDeps deps);
  BackupPage(const BackupPage&) = delete;
  BackupPage& operator=(const BackupPage&) = delete;
  ~BackupPage();  // stop()

  json::Value view(const std::string& id);
  Result<json::Value> api(const std::string& path, const json::Value& body);
  // The existing Desktop, Documents and Pictures folders of the user, as
  // [{"path","key"}] in that order.
  json::Value suggest();

  // Starts linking; returns once the browser was asked to open the page.
  // "noServer", or srvBase's error ("offline").
  Error link(const std::string& id);
  // Unlinks: stops a running upload, revokes the key (best effort), removes
  // the settings. Does nothing for a server that was never linked.
  void off(const std::string& id);
  // Applies change to the folder list of a linked server (saving the list);
  // "notLinked" without a key. change's error is returned and keeps the list.
  Error setFolders(const std::string& id, const std::function<Error(std::vector<std::string>&)>& change);
  // "noFolder" (not an absolute path of an existing folder), "notLinked",
  // "overlap" (equal to, inside or around a listed folder).
  Error addFolder(const std::string& id, const std::string& path);

  // Starts a search: "notLinked", "badAction" (an age other than 90, 180, 365
  // or 730); nothing happens while a search or move of the server runs.
  Error cleanScan(const std::string& id, std::int64_t days);
  // Starts moving what the search found: "badAction" unless the server has an
  // idle job with files.
  Error cleanDo(const std::string& id);
  // Removes the server's job.
  void cleanClose(const std::string& id);

  // Ends the waits of the running tasks and joins them; later requests start
  // tasks again.
  void stop();

 private:
  [[nodiscard]] Error spawn(std::function<void()> fn);
  // Waits d or until stop(); false when stopped.
  bool sleep(const ContextPtr& ctx, Duration d);
  void claimPoller(const ContextPtr& ctx, const std::string& id, const std::string& base, const std::string& token,
                   const server& rec);
  void search(const server& rec, std::int64_t days, std::uint64_t serial);
  void moveAll(const std::string& id, std::vector<bkItem> files, std::uint64_t serial);
  void kick();

  BackupPageDeps d_;
  std::mutex ctxMu_;
  ContextPtr ctx_;
  core::TaskGroup tasks_;
};

}  // namespace lk::connect
