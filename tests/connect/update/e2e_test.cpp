// The whole update in a temporary install folder: the installed app (version
// A) checks a file server of the test's own, refuses bad lists and packages
// while it keeps running, then installs version B, which starts with
// "--updated", removes the leftovers and answers on 8890. The app runs in
// local HTTP mode on the fixed port 8890 (ctest: RESOURCE_LOCK port8890).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "connect/shared/app_process.h"
#include "connect/update/check.h"
#include "connect/update/fixture.h"
#include "support/net.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace lk::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kUpdApp = std::string(LK_BINARY_DIR) + "/tests/updapp";
const char* kA = "2026.11.09-370";
const char* kB = "2026.11.09-371";

bool portAnswers() { return appPortAnswers(); }

// One exchange with the app on 8890; the body of a 200 answer as JSON, else null.
Json call(const std::string& method, const std::string& path, const std::string& body = "") {
  AppReply r = appRequest(method, path, body, method == "POST");
  if (r.status != 200) return nullptr;
  return r.json();
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(portAnswers()) << "port 8890 is in use by another program; this test needs it free";
    inst_ = dir_.file("inst");
    std::filesystem::create_directories(inst_ + "/LarkspanConnect/bin");
    exe_ = inst_ + "/LarkspanConnect/bin/LarkspanConnect";
    std::filesystem::copy_file(kUpdApp, exe_);
    writeAll(inst_ + "/LarkspanConnect/bin/update-test.json", settings(kA));
  }
  void TearDown() override {
    if (first_.pid() > 0 && first_.running()) first_.terminate(3s);
    // The updated copy is started by the app, not by the test: end it by the
    // process ID whose program lies in this test's folder.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path() / "exe", ec);
      if (!ec && target.string().rfind(dir_.path() + "/", 0) == 0) ::kill(std::stoi(name), SIGKILL);
    }
    for (int i = 0; i < 50 && portAnswers(); ++i) std::this_thread::sleep_for(100ms);
  }

  std::string settings(const char* version) const {
    return Json{{"version", version}, {"key", key_.publicB64()}}.dump();
  }
  Json entry(const std::string& file, const std::string& bytes) const {
    return {{"version", kB}, {"platform", "app:connect-linux-x64"}, {"url", srv_.base() + "/apps/" + file},
            {"sha256", connect::sha256Hex(bytes)}, {"size", bytes.size()}};
  }
  // Offers `bytes` as version B, described by `described` (the bytes the
  // list's size and hash are taken from).
  void offer(const std::string& bytes, const std::string& described) {
    srv_.put("/apps/b.zip", bytes);
    publishList(srv_, key_, "", Json::array({entry("b.zip", described)}).dump());
    publishList(srv_, key_, "beta/", "[]");
  }
  Json update(const Json& body) { return call("POST", "/api/update", body.dump()); }
  void expectAUntouched(const std::string& what) {
    EXPECT_TRUE(first_.running()) << what;
    EXPECT_EQ(call("GET", "/api/list")["version"], kA) << what;
    EXPECT_EQ(entriesOf(inst_), std::vector<std::string>{"LarkspanConnect"}) << what;
    EXPECT_EQ(readAll(inst_ + "/LarkspanConnect/bin/update-test.json"), settings(kA)) << what;
  }

  TempDir dir_;
  FileServer srv_;
  TestKey key_;
  std::string inst_, exe_;
  Subprocess first_;
};

TEST_F(UpdateEndToEnd, RefusesBadInputThenUpdatesAndRestarts) {
  const std::string data = dir_.file("data");
  SubprocessOptions o = appOptions(data);
  o.env.push_back("LARKSPAN_UPDATE_BASE=" + srv_.base() + "//");
  o.pipeStdout = false;
  ASSERT_TRUE(first_.start({exe_}, o).ok());
  ASSERT_TRUE(waitForTcpPort(8890, 10s));
  Json list = call("GET", "/api/list");
  ASSERT_EQ(list["version"], kA);
  EXPECT_EQ(list["update"], Json::parse(R"({"busy":false,"error":"","can":true,"beta":false})"));

  // A list with a bad signature offers nothing.
  TestKey other;
  const std::string small = makeZip({{"LarkspanConnect/bin/LarkspanConnect", "x", S_IFREG | 0755}});
  offer(small, small);
  const std::string listText = Json::array({entry("b.zip", small)}).dump();
  srv_.put("/download/metadata.json.sig", other.sign(listText));
  Json view = update({{"check", true}});
  EXPECT_EQ(view["error"], "badSig");
  EXPECT_FALSE(view.contains("latest"));
  expectAUntouched("bad signature");

  // Packages that are refused after the download.
  struct Case {
    const char* name;
    std::string served, described, want;
  } cases[] = {
      {"wrong hash", small, small + "x", "badFile"},
      {"entry with \"..\"",
       makeZip({{"LarkspanConnect/bin/LarkspanConnect", "x", S_IFREG | 0755}, {"../evil", "x", S_IFREG | 0755}}), "",
       "unzip:unsafe path \"../evil\""},
      {"program is a link",
       makeZip({{"LarkspanConnect/bin/LarkspanConnect", "/bin/sh", S_IFLNK | 0777}}), "",
       "unzip:link \"LarkspanConnect/bin/LarkspanConnect\""},
  };
  for (Case& c : cases) {
    offer(c.served, c.described.empty() ? c.served : c.described);
    EXPECT_EQ(update({{"check", true}})["latest"], kB) << c.name;
    EXPECT_EQ(update({{"apply", true}}), Json({{"error", c.want}})) << c.name;
    expectAUntouched(c.name);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("evil")));

  // The real package of version B.
  const std::string program = readAll(kUpdApp);
  const std::string pkgB = makeZip({{"LarkspanConnect/", "", S_IFDIR | 0755},
                                    {"LarkspanConnect/bin/", "", S_IFDIR | 0755},
                                    {"LarkspanConnect/bin/LarkspanConnect", program, S_IFREG | 0755},
                                    {"LarkspanConnect/bin/update-test.json", settings(kB), S_IFREG | 0644}});
  offer(pkgB, pkgB);
  view = update({{"check", true}});
  EXPECT_EQ(view["latest"], kB);
  EXPECT_EQ(view["latestLabel"], "1.0.1 (371) Alpha");
  EXPECT_EQ(update({{"apply", true}}), Json({{"ok", true}}));
  EXPECT_EQ(first_.wait(10s), std::optional<int>(0));

  // B takes over the port and answers with its own version.
  Json after;
  for (int i = 0; i < 200; ++i) {
    after = call("GET", "/api/list");
    if (after.is_object() && after["version"] == kB) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(after["version"], kB);
  EXPECT_EQ(after["update"]["can"], true);
  EXPECT_EQ(entriesOf(inst_), std::vector<std::string>{"LarkspanConnect"});  // leftovers removed
  EXPECT_EQ(readAll(exe_), program);
  std::string log = readAll(data + "/connect.log");
  EXPECT_NE(log.find(" 更新到 2026.11.09-371\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" 小幫手 2026.11.09-371 啟動\n"), std::string::npos) << log;

  EXPECT_EQ(call("POST", "/api/quit", "{}"), Json({{"ok", true}}));
  for (int i = 0; i < 50 && portAnswers(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(portAnswers());
}

}  // namespace
}  // namespace lk::test
