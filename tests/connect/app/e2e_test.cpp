// End-to-end runs of the built program in local HTTP mode on a temporary data
// folder (shared/app_process.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "connect/shared/app_process.h"
#include "support/eventually.h"
#include "support/fakehome.h"
#include "support/net.h"
#include "support/netns.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace lk::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string& kApp = kAppProgram;
constexpr std::uint16_t kPort = kAppPort;

bool portInUse() { return appPortAnswers(); }

using Reply = AppReply;
Reply request(const std::string& method, const std::string& path, const std::string& host, bool marker,
              const std::string& body = "") {
  return appRequest(method, path, body, marker, host);
}
Reply get(const std::string& path) { return appRequest("GET", path, "", false); }
Reply post(const std::string& path, const std::string& body) { return appRequest("POST", path, body); }

class AppRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(portInUse()) << "port 8890 is in use by another program; these tests need it free";
    data_ = dir_.path() + "/data";
  }
  void TearDown() override {
    for (auto* p : {&third_, &second_, &first_})
      if (p->pid() > 0 && p->running()) p->terminate(3s);
  }

  SubprocessOptions options() const {
    SubprocessOptions o = appOptions(data_);
    o.pipeStderr = true;
    return o;
  }
  // Starts the app and waits until it answers on 8890.
  void startFirst(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kApp);
    ASSERT_TRUE(first_.start(args, options()).ok());
    ASSERT_TRUE(waitForTcpPort(kPort, 10s)) << "the app did not listen on 8890";
  }
  // Asks the app to quit and collects what its headless shell reported.
  std::string quitFirst() {
    EXPECT_EQ(post("/api/quit", "{}").status, 200);
    EXPECT_EQ(first_.wait(5s), std::optional<int>(0));
    return first_.readStderr(2s);
  }
  std::string logText() const { return readAll(data_ + "/connect.log"); }

  TempDir dir_;
  std::string data_;
  Subprocess first_, second_, third_;
};

TEST_F(AppRun, GateAndStartLog) {
  // Started where the soft limit of open files is the hard one, the app
  // lowers it to what an fd_set holds: libraries it links use select().
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit high = saved;
  high.rlim_cur = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &high), 0);
  startFirst();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  auto [soft, hard] = fileLimits(first_.pid());
  EXPECT_EQ(soft, std::min<long long>(hard, FD_SETSIZE));
  EXPECT_EQ(hard, static_cast<long long>(saved.rlim_max));

  EXPECT_EQ(request("GET", "/api/list", "localhost:8890", true).status, 403);
  Reply noMarker = request("POST", "/api/list", "127.0.0.1:8890", false, "{}");
  EXPECT_EQ(noMarker.status, 403);
  EXPECT_EQ(noMarker.body, "forbidden\n");
  EXPECT_EQ(request("GET", "/api/quit", "127.0.0.1:8890", false).status, 403);
  Reply longPath = post("/api/abcdefghijklmno", "{}");  // 19 characters
  EXPECT_EQ(longPath.status, 404);
  EXPECT_EQ(longPath.body, "404 page not found\n");
  EXPECT_EQ(post("/api/nothing", "{}").status, 404);
  EXPECT_EQ(post("/api/join", std::string(70 * 1024, ' ')).status, 413);  // bodies are capped

  // The peer node runs; its relay refuses, so it stays in the relay phase.
  Json v;
  for (int i = 0; i < 100; i++) {
    Reply list = get("/api/list");
    ASSERT_EQ(list.status, 200);
    v = Json::parse(list.body);
    if (v["state"]["state"] == "relay") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(v["servers"], Json::array());
  EXPECT_EQ(v["state"]["state"], "relay") << v.dump();
  EXPECT_TRUE(v["state"]["peers"].is_null()) << v.dump();
  EXPECT_EQ(get("/qrcode.js").status, 200);

  std::string log = logText();
  EXPECT_EQ(log.find(" 點對點無法啟動："), std::string::npos) << log;
  EXPECT_NE(log.find(" 小幫手 2026.11.09-370 啟動\n"), std::string::npos) << log;
  // The default first showing of the window, 800 ms after start.
  std::this_thread::sleep_for(2s);
  EXPECT_NE(quitFirst().find("show lkconnect://app/\n"), std::string::npos);
}

TEST_F(AppRun, JoinLanInviteThenRemove) {
  FakeHome home;
  ASSERT_TRUE(home.started().ok()) << home.started().message();
  home.setHello({{"id", "home-7"}, {"name", "Living Room"}});
  startFirst();

  const std::string invite = "larkspan://invite?i=ONE&u=" + home.base() + "/&id=home-7";
  Reply joined = post("/api/join", Json{{"link", invite}}.dump());
  ASSERT_EQ(joined.status, 200);
  Json j = Json::parse(joined.body);
  ASSERT_TRUE(j.contains("url")) << joined.body;
  std::string url = j["url"];
  EXPECT_EQ(url.rfind(home.base() + "/#i=ONE&dn=", 0), 0u) << url;
  EXPECT_FALSE(home.requests("/rapi/hello").empty());

  const std::string file = data_ + "/servers.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json saved = Json::parse(readAll(file));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], (Json{{"id", "home-7"}, {"name", "Living Room"}, {"base", home.base() + "/"}}));
  std::string log = logText();
  EXPECT_NE(log.find(" 加入 Living Room\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" （測試）打開 " + url + "\n"), std::string::npos) << log;

  Json list = Json::parse(get("/api/list").body);
  ASSERT_EQ(list["servers"].size(), 1u);
  EXPECT_EQ(list["servers"][0]["id"], "home-7");
  EXPECT_FALSE(list["servers"][0].contains("code"));

  EXPECT_EQ(Json::parse(post("/api/remove", R"({"id":"home-7"})").body), Json({{"ok", true}}));
  EXPECT_EQ(readAll(file), "[]");
  EXPECT_EQ(Json::parse(get("/api/list").body)["servers"], Json::array());
  quitFirst();
}

TEST_F(AppRun, SecondLaunchHandsOver) {
  startFirst({"--background"});
  const std::string link = "larkspan://invite?i=a b&u=http://x/";
  ASSERT_TRUE(second_.start({kApp, link}, options()).ok());
  EXPECT_EQ(second_.wait(5s), std::optional<int>(0));
  ASSERT_TRUE(third_.start({kApp, "--background"}, options()).ok());
  EXPECT_EQ(third_.wait(5s), std::optional<int>(0));

  std::string shown = quitFirst();
  // The running instance shows the page with the escaped link, once.
  EXPECT_EQ(shown, "show lkconnect://app/#link=larkspan%3A%2F%2Finvite%3Fi%3Da+b%26u%3Dhttp%3A%2F%2Fx%2F\n");
  std::string log = logText();
  EXPECT_NE(log.find(" 開機自動啟動，在背景執行\n"), std::string::npos) << log;
  // Only the first instance started.
  EXPECT_EQ(log.find("啟動\n"), log.rfind("啟動\n"));
}

// Something else listening on 8890 until closed.
int holdAppPort() {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(holder, 4), 0);
  return holder;
}

TEST_F(AppRun, UpdatedLaunchWaitsForThePort) {
  // Something else holds 8890 for a second; an updated launch keeps trying
  // instead of handing over.
  int holder = holdAppPort();
  ASSERT_TRUE(first_.start({kApp, "--updated"}, options()).ok());
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(first_.running());
  ::close(holder);
  EXPECT_TRUE(eventually([] { return get("/api/list").status == 200; }, 10s));
  std::this_thread::sleep_for(2s);  // the updated launch shows the page after 800 ms
  EXPECT_EQ(quitFirst(), "show lkconnect://app/\n");
}

TEST_F(AppRun, UpdatedLaunchCleansAgainOnceItHoldsThePort) {
  // Installed as <dir>/LarkspanConnect/bin/LarkspanConnect, with a leftover
  // of the update beside the install folder; the old copy still holds the
  // port and leaves a second leftover before it lets go.
  const std::string apps = dir_.path() + "/apps";
  std::filesystem::create_directories(apps + "/LarkspanConnect/bin");
  const std::string exe = apps + "/LarkspanConnect/bin/LarkspanConnect";
  if (::link(kApp.c_str(), exe.c_str()) != 0) std::filesystem::copy_file(kApp, exe);
  const std::string early = apps + "/.lkupdate-early", late = apps + "/.lkupdate-late";
  std::filesystem::create_directories(early + "/LarkspanConnect/bin");
  int holder = holdAppPort();
  ASSERT_TRUE(first_.start({exe, "--updated"}, options()).ok());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(early); }, 10s)) << "the first removal";
  std::filesystem::create_directories(late + "/LarkspanConnect/bin");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(first_.running());
  ::close(holder);
  EXPECT_TRUE(eventually([] { return get("/api/list").status == 200; }, 10s));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(late); }, 5s)) << "the second removal";
  EXPECT_TRUE(std::filesystem::exists(exe));
  std::this_thread::sleep_for(1s);  // the updated launch shows the page after 800 ms
  EXPECT_EQ(quitFirst(), "show lkconnect://app/\n");
}

TEST_F(AppRun, LinkArgumentIsShownInsteadOfThePage) {
  startFirst({"larkspan://invite?i=q"});
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(quitFirst(), "show lkconnect://app/#link=larkspan%3A%2F%2Finvite%3Fi%3Dq\n");
}

TEST_F(AppRun, OtherArgumentIsIgnored) {
  startFirst({"larkspan:/x"});
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(quitFirst(), "show lkconnect://app/\n");
}

// Off-line (a namespace without a default route): standard error still
// carries the program's own lines only, as in the runs above.
TEST(AppOffline, StandardErrorCarriesOnlyTheProgramsLines) {
  if (std::string why = netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto ns = Netns::make();  // loopback alone, with its own port 8890
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  TempDir dir;
  Subprocess app;
  std::string err;
  (*ns)->enter([&] {
    SubprocessOptions o = appOptions(dir.path() + "/data");
    o.pipeStderr = true;
    ASSERT_TRUE(app.start({kApp, "larkspan://invite?i=q"}, o).ok());
    ASSERT_TRUE(waitForTcpPort(kPort, 10s)) << "the app did not listen on 8890";
    std::this_thread::sleep_for(2s);  // the peer host is up and would look for a router meanwhile
    EXPECT_EQ(post("/api/quit", "{}").status, 200);
    EXPECT_EQ(app.wait(5s), std::optional<int>(0));
    err = app.readStderr(2s);
  });
  EXPECT_EQ(err, "show lkconnect://app/#link=larkspan%3A%2F%2Finvite%3Fi%3Dq\n");
}

TEST_F(AppRun, UninstallTouchesNothingElse) {
  auto r = Subprocess::run({kApp, "--uninstall"}, {}, options(), 10s);
  EXPECT_EQ(r.status, 0);
  struct stat st{};
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readAll(data_ + "/connect.log"), "");
  ASSERT_EQ(::stat((data_ + "/connect.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(data_ + "/servers.json"));
  EXPECT_FALSE(portInUse());
}

}  // namespace
}  // namespace lk::test
