#pragma once
// Self-update (connect/update): the signed lists, the channel, the check,
// the choice, the fetch, the install with its unzip, and the restart. It uses
// connect/common; the app's top wires it to the page (app/update_app.h).
//
// The update state of the app: checks of the signed lists, the package found,
// its install, and the view the page shows.
//
// Locks: updMu (busy flag, latest package, last error) and the channel file's
// own lock, always in that order; no network or install work runs under updMu.
// A check and an install exclude each other through the busy flag: a check
// while either runs does nothing, an install while a check runs is "noUpdate".
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "connect/update/channel.h"
#include "connect/update/install.h"
#include "connect/update/list.h"
#include "ver/release_tables.h"

namespace lk::connect {

struct UpdaterConfig {
  std::string appVersion;
  std::string base;       // the update base, without a trailing "/"
  std::string publicKey;  // Ed25519, standard Base64 of 32 bytes
  std::string platform;   // this build's platform in the lists
  // The running program, resolved at start-up; when that failed, exeError.
  std::string exePath;
  Error exeError;
  std::string chanPath;  // "channel.json"
  ver::ReleaseTables* tables = nullptr;  // null: the process-wide tables
  std::chrono::milliseconds listTimeout{30000};      // both lists together
  std::chrono::milliseconds packageTimeout{600000};  // the package
  // Starts the installed program; ends this process soon after a good install.
  std::function<Error(const std::string& newExe)> restart;
  std::function<void()> exitSoon;
  // Test hook passed to the install.
  std::function<void(std::string_view step)> installStep;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig cfg);

  // One check of the lists; returns when it is done, or at once when a check
  // or an install is running.
  void updCheck();
  // Installs the package found by the last check; an error word, or success
  // (the process then ends by itself).
  Error updApply();
  // {busy, error, can, beta[, latest, latestLabel]}
  json::Value updView();
  // "/api/update": {beta} changes the channel and checks, {apply} installs,
  // {check} checks; the answer is the view, or {ok} / {error} for apply.
  json::Value updateAction(const json::Value& body);

  ChannelFile& channel() { return chan_; }
  const UpdaterConfig& config() const { return cfg_; }

 private:
  Result<std::optional<pkgInfo>> findNewest();
  Error install(const pkgInfo& pkg);

  UpdaterConfig cfg_;
  ChannelFile chan_;
  std::mutex mu_;  // updMu
  bool busy_ = false;
  std::optional<pkgInfo> latest_;
  std::string lastError_;
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

}  // namespace lk::connect
