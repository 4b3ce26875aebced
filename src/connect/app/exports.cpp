/*
 * Holds every shell call until markReady has stored the page handler and the spawner under mu_ and
 * woken all waiters. After that, links and reopen requests run on spawned tasks, page requests go
 * straight to the page handler, and quitting ends the process at once.
 */
#include "connect/app/exports.h"

#include "connect/app/api.h"
#include "connect/app/startup.h"
#include "connect/common/log.h"
#include "connect/common/native.h"
#include "connect/common/process_exit.h"

namespace lk::connect {

void AppExports::markReady(PageApi& page, Spawn spawn) {
  {
    std::lock_guard lk(mu_);
    ready_ = true;
    page_ = &page;
    spawn_ = std::move(spawn);
  }
  cv_.notify_all();
}

void AppExports::waitReady() {
  std::unique_lock lk(mu_);
  // Waits with no time limit, so any export called before markReady blocks the calling thread
  // until set-up finishes.
  cv_.wait(lk, [this] { return ready_; });
}

void AppExports::lkGoURL(const std::string& url) {
  waitReady();
  logf("收到連結");
  // The shell's thread must not wait: a link without a task is dropped.
  if (Error e = spawn_([url] { gotLink(url); })) logf("連結沒處理：{}", e.message());
}

void AppExports::lkGoOpen() {
  waitReady();
  if (Error e = spawn_([] { showPanel(kPageRoot); })) logf("視窗沒打開：{}", e.message());
}

std::string AppExports::lkGoRequest(std::string_view method, std::string_view pathWithQuery, bool marker,
                                    std::string_view body) {
  waitReady();
  return page_->lkGoRequest(method, pathWithQuery, marker, body);
}

void AppExports::lkGoQuit() {
  waitReady();
  logf("結束");
  exitNow(0);
}

AppExports& appExports() {
  static auto* e = new AppExports;
  return *e;
}

}  // namespace lk::connect
