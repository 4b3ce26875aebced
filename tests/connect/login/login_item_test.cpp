/*
 * Tests the login-item logic that registers or removes the program's start-at-login entry. A
 * fixture swaps the registering function for a recorder, then drives autostartSync with server
 * lists and reads back the recorded calls and the log, always waiting for autostart work to go
 * idle first. wantAutostart decides the wish from the list, and setAutostartFrom decides from the
 * executable's path whether the shell's login-item service is asked at all. A last test runs the
 * built program in temporary folders and checks the desktop entry it writes under XDG_CONFIG_HOME.
 */
#include "connect/login/login_item.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "connect/common/log.h"
#include "connect/common/native.h"
#include "shell/headless_shell.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;
using test::readAll;

// A server with backup settings; key defaults to the non-empty "k", so only the two flags decide
// unless a test clears it.
server linkedServer(std::string id, bool autoOn, bool aiOn, std::string key = "k") {
  server s;
  s.ID = std::move(id);
  s.Name = s.ID;
  bkConf b;
  b.Key = std::move(key);
  b.Auto = autoOn;
  b.AIOn = aiOn;
  s.Bk = b;
  return s;
}

class LoginItem : public ::testing::Test {
 protected:
  // Clearing the variable and resetting the state means every test starts with no remembered wish
  // and is not switched off by the caller's environment.
  void SetUp() override {
    ::unsetenv("LARKSPAN_NO_AUTOSTART");
    autostartReset();
    ASSERT_TRUE(logOpen(dir_.file("connect.log")));
    // The recorder may run off the test thread, so calls_ is guarded by mu_; a non-empty failWith_
    // makes every call fail with that message.
    setAutostartFunction([this](bool on) {
      std::lock_guard lk(mu_);
      calls_.push_back(on);
      return failWith_.empty() ? Error{} : Error::New(failWith_);
    });
  }
  void TearDown() override {
    autostartReset();
    setAutostartFunction(nullptr);
    logClose();
  }
  // Both readers wait for pending autostart work first, otherwise a sync still in flight would be
  // missed.
  std::vector<bool> calls() {
    autostartWaitIdle();
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::string log() {
    autostartWaitIdle();
    return readAll(dir_.file("connect.log"));
  }

  test::TempDir dir_;
  std::mutex mu_;
  std::vector<bool> calls_;
  std::string failWith_;
};

// Autostart is wanted when any server has backup settings with a non-empty key and either Auto or
// AIOn set.
TEST_F(LoginItem, Wish) {
  server plain;
  plain.ID = "p";
  struct Case {
    std::vector<server> list;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{plain}, false},
      {{linkedServer("a", true, false)}, true},
      {{linkedServer("a", false, true)}, true},
      {{linkedServer("a", false, false)}, false},
      {{linkedServer("a", true, true, "")}, false},  // a cleared key no longer counts
      {{linkedServer("a", false, false), linkedServer("b", false, true)}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(wantAutostart(cases[i].list), cases[i].want) << i;
}

TEST_F(LoginItem, FirstSyncRunsOnceThenOnlyOnFlips) {
  // The first sync reaches the function even for a list that wants nothing, since there is no
  // earlier wish to compare with.
  autostartSync({});
  EXPECT_EQ(calls(), std::vector<bool>{false});
  EXPECT_NE(log().find(" 開機自動啟動：已取消\n"), std::string::npos);
  // From here a call happens only when the wish flips: the repeated empty list and the AIOn-only
  // list make no call.
  autostartSync({});
  autostartSync({linkedServer("a", true, true)});
  autostartSync({linkedServer("a", false, true)});  // descriptions alone keep it
  EXPECT_EQ(calls(), (std::vector<bool>{false, true}));
  autostartSync({linkedServer("a", false, false)});
  EXPECT_EQ(calls(), (std::vector<bool>{false, true, false}));
  std::string text = log();
  EXPECT_NE(text.find(" 開機自動啟動：已登記\n"), std::string::npos) << text;
}

TEST_F(LoginItem, BurstEndsInTheLastWish) {
  // Wishes alternate on, off, and so on; i = 19 is odd, so the last wish is off. Calls may be
  // fewer than 20, but the final one must match it.
  for (int i = 0; i < 20; ++i) autostartSync({linkedServer("a", i % 2 == 0, false)});
  std::vector<bool> c = calls();
  ASSERT_FALSE(c.empty());
  EXPECT_FALSE(c.back());
}

TEST_F(LoginItem, FailureIsLogged) {
  failWith_ = "notInstalled";
  autostartSync({linkedServer("a", true, false)});
  EXPECT_NE(log().find(" 開機自動啟動：登記失敗（notInstalled）\n"), std::string::npos) << log();
}

TEST_F(LoginItem, SwitchedOffByEnvironment) {
  ::setenv("LARKSPAN_NO_AUTOSTART", "1", 1);
  // With LARKSPAN_NO_AUTOSTART set during both syncs, nothing is registered or logged, not even
  // for the first sync.
  autostartSync({});
  autostartSync({linkedServer("a", true, false)});
  ::unsetenv("LARKSPAN_NO_AUTOSTART");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(log(), "");
}

// A shell whose login-item service answers as told.
class ScriptedShell : public shell::HeadlessShell {
 public:
  std::optional<std::string> answer;
  std::vector<bool> asked;
  // Records each request; an empty answer counts as success, "approval" succeeds with a log line
  // telling where to allow the item, and any other text becomes the error message.
  std::optional<std::string> lkLoginItem(bool on) override {
    asked.push_back(on);
    return answer;
  }
};

TEST_F(LoginItem, SetAutostartThroughTheShell) {
  auto sh = std::make_shared<ScriptedShell>();
  setShell(sh);
  const std::string mounted = "/Volumes/Larkspan/LarkspanConnect/bin/LarkspanConnect";
  // A copy under /Volumes or an App Translocation path is refused with "notInstalled" when
  // registering, without asking the shell.
  EXPECT_EQ(setAutostartFrom(mounted, true).message(), "notInstalled");
  EXPECT_EQ(setAutostartFrom("/tmp/AppTranslocation/x/LarkspanConnect/bin/LarkspanConnect", true).message(),
            "notInstalled");
  EXPECT_TRUE(sh->asked.empty());
  // Removal from such a path still goes to the shell.
  EXPECT_FALSE(setAutostartFrom(mounted, false));  // unregistering is always asked
  sh->answer = "approval";
  EXPECT_FALSE(setAutostartFrom("/usr/bin/LarkspanConnect", true));
  sh->answer = "denied";
  EXPECT_EQ(setAutostartFrom("/usr/bin/LarkspanConnect", true).message(), "denied");
  // One ask from the removal above, then one each for the "approval" and "denied" registrations.
  EXPECT_EQ(sh->asked, (std::vector<bool>{false, true, true}));
  EXPECT_NE(log().find(" 登入項目要在「系統設定 › 一般 › 登入項目」允許\n"), std::string::npos);
  setShell(std::make_shared<shell::HeadlessShell>());
}

// Only an installed copy touches the entry; any other succeeds without
// asking, whether registering or unregistering.
TEST_F(LoginItem, OnlyAnInstalledCopyAsks) {
  // An executable counts as installed under a LarkspanConnect/bin folder, in /usr/bin or in
  // /usr/lib/larkspan; each path is tried both registering and removing.
  struct Case {
    const char* exe;
    bool asks;
  };
  const Case cases[] = {
      {"/home/u/src/larkspan/build/LarkspanConnect", false},  // a build tree
      {"/home/u/Downloads/LarkspanConnect", false},
      {"/home/u/LarkspanConnect/LarkspanConnect", false},
      {"/home/u/Other/bin/LarkspanConnect", false},
      {"/bin/LarkspanConnect", false},
      {"", false},
      {"/opt/LarkspanConnect/bin/LarkspanConnect", true},  // the install folder
      {"/home/u/Apps/LarkspanConnect/bin/LarkspanConnect", true},
      {"/usr/bin/LarkspanConnect", true},  // the system's package
      {"/usr/lib/larkspan/LarkspanConnect", true},
  };
  auto sh = std::make_shared<ScriptedShell>();
  setShell(sh);
  for (const Case& c : cases) {
    for (bool on : {true, false}) {
      sh->asked.clear();
      EXPECT_FALSE(setAutostartFrom(c.exe, on)) << c.exe;
      EXPECT_EQ(sh->asked, c.asks ? std::vector<bool>{on} : std::vector<bool>{}) << c.exe << " on=" << on;
    }
  }
  setShell(std::make_shared<shell::HeadlessShell>());
}

// The built program, installed in a folder whose name holds a blank: a
// linked server with automatic backup writes the entry with the quoted path,
// and a list without one removes it. The same program run from a folder that
// is not an install leaves the entry as it finds it.
TEST(LoginItemRun, ProgramWritesAndRemovesItsEntry) {
  test::TempDir dir;
  // The binary is hard-linked into each folder, or copied when a link can't be made, for example
  // across file systems.
  const std::string built = std::string(LK_BINARY_DIR) + "/LarkspanConnect";
  auto place = [&](const std::string& folder) {
    std::filesystem::create_directories(folder);
    const std::string app = folder + "/LarkspanConnect";
    if (::link(built.c_str(), app.c_str()) != 0) std::filesystem::copy_file(built, app);
    return app;
  };
  // An install-shaped folder whose name holds a blank and non-ASCII letters, and a loose folder
  // that is not an install.
  const std::string installed = place(dir.path() + "/Lark span 應用/LarkspanConnect/bin");
  const std::string loose = place(dir.path() + "/build tree");
  const std::string data = dir.path() + "/data", cfg = dir.path() + "/config";
  std::filesystem::create_directory(data);
  const std::string entry = cfg + "/autostart/larkspan-connect.desktop";

  // Each run starts from a fresh server list and an empty log, runs headless with its data and
  // config folders under the temporary folder, and waits up to 10 s for the expected log line
  // before stopping the program.
  auto runOnce = [&](const std::string& app, const std::string& servers, const std::string& line) {
    test::writeAll(data + "/servers.json", servers);
    test::writeAll(data + "/connect.log", "");
    test::Subprocess p;
    test::SubprocessOptions o;
    o.env = {"LARKSPAN_CONNECT_DIR=" + data, "XDG_CONFIG_HOME=" + cfg, "LARKSPAN_NO_UPDATE_CHECK=1",
             "LARKSPAN_CONNECT_NOBROWSER=1"};
    o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "LARKSPAN_CONNECT_HTTP", "LARKSPAN_NO_AUTOSTART"};
    o.pipeStdin = false;
    o.pipeStderr = true;
    ASSERT_FALSE(p.start({app, "--background"}, o));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readAll(data + "/connect.log").find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    p.terminate(3s);
    EXPECT_NE(readAll(data + "/connect.log").find(line), std::string::npos) << readAll(data + "/connect.log");
  };
  const std::string on = R"([{"id":"h","name":"H","bk":{"key":"k","auto":true}}])";
  const std::string off = R"([{"id":"h","name":"H","bk":{"key":"k"}}])";
  runOnce(installed, on, " 開機自動啟動：已登記\n");
  const std::string written = readAll(entry);
  EXPECT_NE(written.find("\nExec=\"" + installed + "\" --background\n"), std::string::npos) << written;
  runOnce(loose, off, " 開機自動啟動：已取消\n");
  // The loose copy logs the removal but leaves the installed copy's entry untouched.
  EXPECT_EQ(readAll(entry), written);
  runOnce(installed, off, " 開機自動啟動：已取消\n");
  EXPECT_FALSE(std::filesystem::exists(entry));
  // The loose copy logs a registration yet writes no entry.
  runOnce(loose, on, " 開機自動啟動：已登記\n");
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace lk::connect
