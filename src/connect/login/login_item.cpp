#include "connect/login/login_item.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "connect/common/log.h"
#include "base/text.h"
#include "connect/common/native.h"
#include "connect/update/install.h"
#include "platform/autostart.h"
#include "talvocore/core/task_group.h"

namespace lk::connect {
namespace {

std::atomic<int> autostartWant{-1};  // -1 none yet, 0 off, 1 on

struct Registrar {
  std::mutex taskMu;  // one registration task at a time
  std::mutex fnMu;
  std::function<Error(bool)> fn;
  core::TaskGroup tasks;  // the registration tasks, joined by autostartWaitIdle
};

Registrar& registrar() {
  static auto* r = new Registrar;
  return *r;
}

std::function<Error(bool)> registrationFunction() {
  Registrar& r = registrar();
  std::lock_guard lk(r.fnMu);
  if (r.fn) return r.fn;
  return [](bool on) { return setAutostart(on); };
}

void registrationTask() {
  Registrar& r = registrar();
  {
    std::lock_guard lk(r.taskMu);
    // A later change may have overtaken the one that started this task: act
    // on the latest wish.
    bool on = autostartWant.load() == 1;
    Error e = registrationFunction()(on);
    if (e) {
      logf("開機自動啟動：{}失敗（{}）", on ? "登記" : "取消", e.message());
    } else {
      logf("開機自動啟動：{}", on ? "已登記" : "已取消");
    }
  }
}

// An install is the self-update layout <dir>/LarkspanConnect/bin/<program>
// or the system's package below /usr. A copy run from a build tree or any
// other folder is not: its path would be gone or stale at the next login.
bool installedCopy(const std::string& exe) { return hasPrefix(exe, "/usr/") || appBundle(exe).ok(); }

}  // namespace

bool wantAutostart(const std::vector<server>& list) {
  for (const server& s : list) {
    if (s.Bk && !s.Bk->Key.empty() && (s.Bk->Auto || s.Bk->AIOn)) return true;
  }
  return false;
}

void autostartSync(const std::vector<server>& list) {
  const char* off = std::getenv("LARKSPAN_NO_AUTOSTART");
  if (off && *off) return;
  int want = wantAutostart(list) ? 1 : 0;
  if (autostartWant.exchange(want) == want) return;
  if (Error e = registrar().tasks.spawn(registrationTask)) {
    // Not registered now: the next change of the list tries again.
    autostartWant = -1;
    logf("開機自動啟動：{}失敗（{}）", want ? "登記" : "取消", e.message());
  }
}

Error setAutostartFrom(const std::string& executable, bool on) {
  if (!installedCopy(executable)) return {};  // the entry is left as it is, either way
  if (on && (executable.rfind("/Volumes/", 0) == 0 || executable.find("/AppTranslocation/") != std::string::npos))
    return Error::New("notInstalled");
  std::optional<std::string> msg = nativeShell().lkLoginItem(on);
  if (!msg) return {};
  if (*msg == "approval") {
    logf("登入項目要在「系統設定 › 一般 › 登入項目」允許");
    return {};
  }
  return Error::New(*msg);
}

Error setAutostart(bool on) { return setAutostartFrom(platform::selfExecutable(), on); }

void setAutostartFunction(std::function<Error(bool on)> f) {
  Registrar& r = registrar();
  std::lock_guard lk(r.fnMu);
  r.fn = std::move(f);
}

void autostartWaitIdle() { registrar().tasks.wait(); }

void autostartReset() {
  autostartWaitIdle();
  autostartWant = -1;
}

}  // namespace lk::connect
