/*
 * Holds the process's single updater and its check loop. updPrepare builds the updater from the
 * build settings, LARKSPAN_UPDATE_BASE, the key slot and the running program's path, and gives the
 * page two hooks that call into it. updStart and updStop use the updater later, so updPrepare must
 * run first. Both objects are made with new and live until the process ends.
 */
#include "connect/app/update_app.h"

#include <cstdlib>

#include "base/files.h"
#include "connect/common/app_version.h"
#include "connect/common/build_settings.h"
#include "connect/common/log.h"
#include "connect/common/process_exit.h"
#include "connect/update/check.h"
#include "connect/update/install.h"
#include "connect/update/loop.h"
#include "connect/update/restart.h"

namespace lk::connect {
namespace {

std::string& publicKeySlot() {
  // A function-local static lets setUpdatePublicKey replace the key before updPrepare copies it
  // into the config; a later replacement does not reach the updater.
  static std::string k = build::kUpdatePublicKey;
  return k;
}

// Both live as long as the process; the loop's thread ends with it.
Updater* updater = nullptr;
UpdateLoop* loop = nullptr;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void setUpdatePublicKey(std::string keyB64) { publicKeySlot() = std::move(keyB64); }

Updater* appUpdater() { return updater; }

void updPrepare(const std::string& dataDir, bool updated, ApiHooks& hooks) {
  UpdaterConfig c;
  c.appVersion = appVersion();
  c.base = updBase(envValue("LARKSPAN_UPDATE_BASE"), build::kUpdateBase);
  c.publicKey = publicKeySlot();
  c.platform = build::kUpdatePlatform;
  auto exe = runningExecutable();
  if (exe) {
    c.exePath = *exe;
  } else {
    // When the path cannot be read, the error is kept in the config and no leftovers are cleaned.
    c.exeError = exe.error();
  }
  c.chanPath = joinPath(dataDir, "channel.json");
  c.restart = startUpdated;
  c.exitSoon = [] { exitAfter(std::chrono::milliseconds(300), 0); };
  if (updated && exe) cleanOld(*exe);
  updater = new Updater(std::move(c));
  hooks.updView = [] { return updater->updView(); };
  hooks.update = [](const json::Value& body) { return updater->updateAction(body); };
}

void updCleanAgain() {
  // An empty exePath, left when the path could not be read, skips the cleaning.
  if (updater && !updater->config().exePath.empty()) cleanOld(updater->config().exePath);
}

void updStart() {
  if (!updater) return;
  updater->channel().chanInit();
  // chanInit runs even when checks are turned off. The loop is made only once, so a second
  // updStart reuses it.
  if (!envValue("LARKSPAN_NO_UPDATE_CHECK").empty()) return;
  if (!loop) loop = new UpdateLoop;
  // Started once, at start-up: no daily check until the next start.
  if (Error e = loop->start([] { updater->updCheck(); }, realClock())) logf("檢查新版失敗：{}", e.message());
}

void updStop() {
  if (loop) loop->stop();
}

}  // namespace lk::connect
