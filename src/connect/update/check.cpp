/*
 * Runs the app's update cycle. findNewest fetches the stable and beta lists through updList under
 * one shared deadline, lets the channel file learn their release rows, and hands the merged
 * entries to chooseUpdate. updCheck stores the result or the error under mu_, updApply installs
 * the stored package, and updView reports both to the page. The busy_ flag is set and cleared
 * under mu_, while the network and install work run outside it, so a check and an install never
 * overlap.
 */
#include "connect/update/check.h"

#include <openssl/evp.h>

#include "base/encoding.h"
#include "connect/common/log.h"
#include "connect/update/choice.h"
#include "connect/update/fetch.h"
#include "connect/update/version.h"

namespace lk::connect {
namespace {

// Null tables fall back to the process-wide tables, so the channel file and the labels in updView
// read the same tables.
ver::ReleaseTables& tablesOf(const UpdaterConfig& c) { return c.tables ? *c.tables : ver::defaultTables(); }

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// chan_ is built from cfg_ after the move; this works because cfg_ is declared before chan_ and is
// therefore initialised first.
Updater::Updater(UpdaterConfig cfg) : cfg_(std::move(cfg)), chan_(cfg_.chanPath, tablesOf(cfg_)) {}

Result<std::optional<pkgInfo>> Updater::findNewest() {
  // A running version that is not a release version gets no offer: an empty result, not an error.
  if (!releasePattern(cfg_.appVersion)) return std::optional<pkgInfo>();
  FetchSettings fs{cfg_.appVersion, cfg_.base, cfg_.publicKey};
  // One deadline covers both lists, so a slow stable list leaves less time for the beta list.
  const MonoTime deadline = std::chrono::steady_clock::now() + cfg_.listTimeout;
  auto learn = [this](const std::vector<pkgInfo>& list) { chan_.chanLearn(list); };
  auto stable = updList(fs, deadline, "", learn);
  if (!stable) return stable.error();
  std::vector<pkgInfo> all = std::move(*stable);
  // Learned even when not followed; a failure of the beta list is ignored.
  auto beta = updList(fs, deadline, "beta/", learn);
  // The beta entries join the candidates only when the saved preference follows beta; a beta list
  // that failed adds nothing.
  if (beta && chan_.chanLoad().Beta) all.insert(all.end(), beta->begin(), beta->end());
  return chooseUpdate(all, {cfg_.platform, cfg_.base, cfg_.appVersion});
}

void Updater::updCheck() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (busy_) return;
    busy_ = true;
  }
  // Runs without mu_ held, so updView can answer while the lists download.
  auto found = findNewest();
  std::lock_guard<std::mutex> lock(mu_);
  busy_ = false;
  // A finished check clears the previous error. On success latest_ is replaced, and becomes empty
  // when nothing newer exists.
  lastError_.clear();
  if (!found) {
    lastError_ = found.error().message();
    logf("檢查新版失敗：{}", lastError_);
    return;
  }
  latest_ = std::move(*found);
  if (latest_) logf("有新版 {}", latest_->Version);
}

Error Updater::updApply() {
  pkgInfo pkg;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (busy_ || !latest_) return Error::New("noUpdate");
    busy_ = true;
    // A copy, so a check that later replaces latest_ cannot change the package being installed.
    pkg = *latest_;
  }
  Error e = install(pkg);
  // After a good install the flag stays set: the process is about to end, and
  // a second install must not run over the swapped folders.
  if (e) {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
  }
  return e;
}

Error Updater::install(const pkgInfo& pkg) {
  if (!cfg_.exeError.ok()) return cfg_.exeError;
  if (Error e = canSelfUpdate(cfg_.exePath)) return e;
  // A negative size is rejected before it is cast to size_t.
  if (pkg.Size < 0) return Error::New("badFile");
  FetchSettings fs{cfg_.appVersion, cfg_.base, cfg_.publicKey};
  // The limit is Size + 1 so an oversized body is caught. With Size 1000, a 1500-byte body is cut
  // to 1001 bytes, the length test below fails, and the result is "badFile" rather than a silently
  // truncated package.
  auto bytes = updGet(fs, std::chrono::steady_clock::now() + cfg_.packageTimeout, pkg.URL,
                      static_cast<std::size_t>(pkg.Size) + 1);
  if (!bytes) return Error::New("download:" + bytes.error().message());
  if (bytes->size() != static_cast<std::uint64_t>(pkg.Size) || sha256Hex(*bytes) != pkg.Sha256)
    return Error::New("badFile");
  logf("更新到 {}", pkg.Version);
  InstallOptions opt;
  opt.restart = cfg_.restart;
  opt.after = cfg_.installStep;
  if (Error e = installUpdate(cfg_.exePath, *bytes, opt)) {
    logf("更新失敗：{}", e.message());
    return e;
  }
  // Reached only after installUpdate, including its restart, succeeded.
  if (cfg_.exitSoon) cfg_.exitSoon();
  return {};
}

json::Value Updater::updView() {
  std::lock_guard<std::mutex> lock(mu_);
  json::Value v = json::Value::object();
  v["busy"] = busy_;
  v["error"] = lastError_;
  v["can"] = releasePattern(cfg_.appVersion);
  // Takes the channel lock while holding mu_, the order both locks always follow.
  v["beta"] = chan_.chanLoad().Beta;  // chanMu inside updMu
  if (latest_) {
    v["latest"] = latest_->Version;
    v["latestLabel"] = tablesOf(cfg_).Label(latest_->Version);
  }
  return v;
}

json::Value Updater::updateAction(const json::Value& body) {
  bool check = false, apply = false;
  (void)json::getBool(body, "check", check);
  (void)json::getBool(body, "apply", apply);
  // Only a boolean "beta" counts. The choice is saved first, then the old offer is dropped and a
  // check is forced, because a package found under the other channel may no longer apply.
  if (const json::Value* beta = json::member(body, "beta"); beta && beta->is_boolean()) {
    bool on = beta->get<bool>();
    chan_.chanSave([on](chanPrefs& p) { p.Beta = on; });
    logf("更新管道：{}", on ? "跟隨 Beta" : "只裝正式版");
    {
      std::lock_guard<std::mutex> lock(mu_);
      latest_.reset();
    }
    check = true;
  }
  // Apply takes priority: a request with both apply and check installs and does not check.
  if (apply) {
    json::Value v = json::Value::object();
    if (Error e = updApply()) {
      v["error"] = e.message();
    } else {
      v["ok"] = true;
    }
    return v;
  }
  if (check) updCheck();
  return updView();
}

}  // namespace lk::connect
