#pragma once
// The app's side of the shell boundary: the functions the shell calls.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "connect/app/api.h"
#include "shell/shell.h"

namespace lk::connect {

class AppExports : public shell::Exports {
 public:
  void lkGoURL(const std::string& url) override;
  void lkGoOpen() override;
  std::string lkGoRequest(std::string_view method, std::string_view pathWithQuery, bool marker,
                          std::string_view body) override;
  void lkGoQuit() override;

  // Runs a short task on an owner that joins it; the error when the system
  // refuses its thread.
  using Spawn = std::function<Error(std::function<void()>)>;

  // Set-up has finished: calls waiting for it go ahead, page requests to
  // `page`; a link or a reopening of the app is handled on a task of `spawn`
  // (the shell's thread must not wait for the window).
  void markReady(PageApi& page, Spawn spawn);

 private:
  void waitReady();
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  PageApi* page_ = nullptr;
  Spawn spawn_;
};

AppExports& appExports();

}  // namespace lk::connect
