// Start-up helpers: the launch-state wait and link arguments.
#include "connect/app/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "connect/app/exports.h"
#include "connect/common/log.h"
#include "connect/common/native.h"
#include "connect/common/servers.h"
#include "lkp2p/facade.h"
#include "shell/headless_shell.h"
#include "support/temp_dir.h"
#include "talvocore/core/task_group.h"

namespace lk::connect {
namespace {

// Reports the scripted launch states in turn, then the last one for good.
class LaunchShell : public shell::HeadlessShell {
 public:
  explicit LaunchShell(std::vector<int> states) : states_(std::move(states)) {}
  // Each call takes the next index from asked, and the index is clamped to the last state. For {0,
  // 0, 2} the calls return 0, 0, 2, 2 and so on. The list must hold at least one state, since the
  // clamp uses size() - 1.
  int lkLaunchState() override {
    int i = asked++;
    return states_[std::min<std::size_t>(i, states_.size() - 1)];
  }
  std::atomic<int> asked{0};

 private:
  std::vector<int> states_;
};

// launchedHidden keeps asking while the state is 0 and stops at the first other state. Traced: {1}
// stops after one ask, {0, 1} after two, and {0, 0, 2} after three. Only the case ending in 2
// reports hidden. {0} never changes, so the wait gives up after 30 asks and the window is shown.
TEST(LaunchedHidden, AsksUntilLaunchingFinished) {
  test::TempDir dir;
  ASSERT_TRUE(logOpen(dir.file("connect.log")));
  struct Case {
    std::vector<int> states;
    bool hidden;
    int asked;
  } cases[] = {
      {{1}, false, 1},
      {{0, 0, 2}, true, 3},
      {{0, 1}, false, 2},
      {{0}, false, 30},  // still launching after 3 s: shown
  };
  for (const auto& c : cases) {
    // A fresh shell for each case starts asked at 0, so each count covers that case alone.
    auto s = std::make_shared<LaunchShell>(c.states);
    setShell(s);
    EXPECT_EQ(launchedHidden(), c.hidden);
    EXPECT_EQ(s->asked, c.asked);
  }
  // Puts a plain shell back, so later tests never reach a LaunchShell whose cases have ended.
  setShell(std::make_shared<shell::HeadlessShell>());
  logClose();
  std::string log = test::readAll(dir.file("connect.log"));
  // Measures from the first space at or after index 6 to the end of the log. The log therefore
  // holds exactly one line, the note of a hidden launch at login from the {0, 0, 2} case, and the
  // shown cases wrote nothing.
  EXPECT_EQ(log.size() - log.find(' ', 6), std::string(" 登入時自動打開，在背景執行\n").size()) << log;
}

TEST(LinkArgument, PageAddresses) {
  EXPECT_EQ(pageAddressFor(""), "lkconnect://app/");
  EXPECT_EQ(pageAddressFor("larkspan://"), "lkconnect://app/#link=larkspan%3A%2F%2F");
  EXPECT_EQ(pageAddressFor("larkspan:/"), "lkconnect://app/");  // 10 characters
  EXPECT_EQ(pageAddressFor("https://x.example/"), "lkconnect://app/");
  EXPECT_EQ(pageAddressFor("larkspan://invite?i=a&u=b c"),
            "lkconnect://app/#link=larkspan%3A%2F%2Finvite%3Fi%3Da%26u%3Db+c");

  auto s = std::make_shared<shell::HeadlessShell>();
  setShell(s);
  // "larkspan:/x" lacks the double slash and shows nothing, so exactly one page is shown.
  gotLink("larkspan:/x");
  gotLink("larkspan://link?c=1");
  EXPECT_EQ(s->lastShown(), "lkconnect://app/#link=larkspan%3A%2F%2Flink%3Fc%3D1");
  EXPECT_EQ(s->shownCount(), 1);
  setShell(std::make_shared<shell::HeadlessShell>());
}

class CountingShell : public shell::HeadlessShell {
 public:
  void lkActivity(bool begin) override { (begin ? begins : ends)++; }
  int begins = 0, ends = 0;
};

// The release from keepAwake ends the activity on its first call only; a second call does nothing.
TEST(KeepAwake, ReleaseActsOnce) {
  auto s = std::make_shared<CountingShell>();
  setShell(s);
  auto release = keepAwake();
  EXPECT_EQ(s->begins, 1);
  release();
  release();
  EXPECT_EQ(s->ends, 1);
  setShell(std::make_shared<shell::HeadlessShell>());
}

TEST(Exports, PageRequestsWaitForSetUp) {
  AppExports app;
  lkp2p::UnavailableFacade facade;
  ServerList servers;
  PageDeps deps;
  deps.servers = &servers;
  deps.facade = &facade;
  PageApi page(std::move(deps));
  std::atomic<bool> done{false};
  std::string answer;
  // lkGoRequest blocks until markReady. After 100 ms the shell thread must still be waiting.
  std::thread shellSide([&] {
    answer = app.lkGoRequest("GET", "/api/nothing", true, "");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  core::TaskGroup tasks;
  // markReady gets the page and a spawner, and later link and reopen work runs as tasks of this
  // group.
  app.markReady(page, [&tasks](std::function<void()> fn) { return tasks.spawn(std::move(fn)); });
  shellSide.join();
  // The reply is the status, the content type and the body, each ending in a newline.
  EXPECT_EQ(answer, "404\ntext/plain; charset=utf-8\n404 page not found\n");

  // A link and a reopening are shown from tasks of the given owner.
  auto shell = std::make_shared<shell::HeadlessShell>();
  setShell(shell);
  app.lkGoURL("larkspan://invite?i=x");
  // The showing happens on a spawned task, so the check must wait for the group first.
  tasks.wait();
  EXPECT_EQ(shell->lastShown(), "lkconnect://app/#link=larkspan%3A%2F%2Finvite%3Fi%3Dx");
  app.lkGoOpen();
  tasks.wait();
  EXPECT_EQ(shell->lastShown(), "lkconnect://app/");
  setShell(std::make_shared<shell::HeadlessShell>());
}

}  // namespace
}  // namespace lk::connect
