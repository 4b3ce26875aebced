#pragma once
// Shared set-up of the description tests: a data folder with its own log,
// environment variables restored at the end, shrunk timings, clean state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "connect/common/data_dir.h"
#include "connect/common/log.h"
#include "connect/describe/engine.h"
#include "connect/describe/llama_files.h"
#include "connect/describe/power.h"
#include "connect/describe/state.h"
#include "connect/describe/timing.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace lk::connect {

// Sets and unsets environment variables, restoring them when it ends.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void set(const std::string& k, const std::string& v) {
    remember(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void unset(const std::string& k) {
    remember(k);
    ::unsetenv(k.c_str());
  }

 private:
  void remember(const std::string& k) {
    if (saved_.count(k)) return;
    const char* v = std::getenv(k.c_str());
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class AiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setDataDir(dir.path());
    logOpen(dir.file("connect.log"));
    // Short, but with room for a loaded two-core machine: a child that starts
    // late must not read as one that never answers.
    AiTiming t;
    t.statusLimit = std::chrono::milliseconds(3000);
    t.answerLimit = std::chrono::milliseconds(4000);
    t.closeGrace = std::chrono::milliseconds(300);
    t.llamaLoad = std::chrono::milliseconds(3000);
    t.llamaPoll = std::chrono::milliseconds(20);
    t.llamaAnswer = std::chrono::milliseconds(4000);
    t.downloadIdle = std::chrono::milliseconds(2000);
    t.progressEvery = std::chrono::milliseconds(0);
    setAiTiming(t);
    setAiClock(nullptr);
    aiAvailResetForTests();
    aiStatsResetForTests();
    aiDoneResetForTests();
    aiNotesResetForTests();
    setLlamaCatalogue(std::nullopt);
    setTotalMemory(std::nullopt);
    for (const char* k : {"LARKSPAN_AI_ENGINE", "LARKSPAN_DESCRIBE", "LARKSPAN_LLAMA_MODEL", "LARKSPAN_LLAMA_SERVER",
                          "LARKSPAN_LLAMA_MODEL_DIR", "LKFAKE_SCRIPT", "LKFAKE_LOG", "LKFAKE_STATUS",
                          "LKFAKE_STATUS_EXIT", "LKFAKE_STATUS_HANG", "FAKELLAMA_DIR", "FAKELLAMA_MODE"})
      env.unset(k);
  }
  void TearDown() override {
    logClose();
    setDataDir("");
    setAiTiming(AiTiming{});
    setAiClock(nullptr);
    setLlamaCatalogue(std::nullopt);
  }
  std::string logText() { return test::readAll(dir.file("connect.log")); }
  // Writes a script for the fake describer and points it there.
  void script(const std::string& lines) {
    test::writeAll(dir.file("script"), lines);
    env.set("LKFAKE_SCRIPT", dir.file("script"));
  }
  void useFakeDescriber() {
    env.set("LARKSPAN_DESCRIBE", test::helperPath("fakedescribe"));
    env.set("LKFAKE_LOG", dir.file("describer.log"));
  }

  test::TempDir dir;
  ScopedEnv env;
};

}  // namespace lk::connect
