// Backup and free space end to end: the built program in local HTTP mode on a
// temporary data folder against the fake home server. Uses the fixed port
// 8890 (ctest RESOURCE_LOCK port8890, like app/e2e_test.cpp). One app run
// waits the backup loop's first 20 seconds, so the whole road is one test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "connect/shared/app_process.h"
#include "support/fakehome.h"
#include "support/net.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace lk::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// One HTTP/1.1 exchange with the app; the body of the answer.
std::string call(const std::string& method, const std::string& path, const std::string& body = "") {
  return appRequest(method, path, body, true, kAppHost, 30s).body;
}

Json post(const std::string& path, const Json& body) {
  Json j = Json::parse(call("POST", path, body.dump()), nullptr, false);
  return j;
}

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

// A run has ended well. Wake-ups that arrive during a run (adding a folder,
// "now") collapse into one more pass, which marks a server with automatic
// backup off as "paused".
bool settled(const Json& v) {
  std::string s = v["st"].value("state", "");
  return s == "idle" || s == "paused";
}

class BackupApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(appPortAnswers()) << "port 8890 is in use by another program; this test needs it free";
    ASSERT_FALSE(home.started()) << home.started().message();
    data = dir.path() + "/data";
    tree = dir.path() + "/Pictures";
    ASSERT_FALSE(mkdirAll(data));
    writeAll(data + "/servers.json",
             Json::array({{{"id", "fakehome"}, {"name", "Fake Home"}, {"base", home.base()}}}).dump());
  }
  void TearDown() override {
    if (app && app->pid() > 0 && app->running()) app->terminate(3s);
  }

  void start() {
    SubprocessOptions o = appOptions(data);
    o.env.insert(o.env.end(), {"XDG_DATA_HOME=" + dir.path() + "/share", "HOME=" + dir.path(), "GIO_USE_VFS=local"});
    o.unset.push_back("LARKSPAN_AI_ENGINE");
    o.pipeStderr = false;
    app = std::make_unique<Subprocess>();
    ASSERT_TRUE(app->start({kAppProgram}, o).ok());
    ASSERT_TRUE(waitForTcpPort(kAppPort, 10s)) << "the app did not listen on 8890";
    // Another program that took the port meanwhile would have been handed the start.
    ASSERT_TRUE(until([](const Json& v) { return v.contains("st"); }, 10s) && app->running())
        << "port 8890 is answered by another program";
  }

  Json view() {
    Json l = Json::parse(call("GET", "/api/list"), nullptr, false);
    if (!l.is_object() || l["servers"].empty()) return Json::object();
    return l["servers"][0]["bk"];
  }

  // Waits until pred(view) holds, noting every state seen.
  template <class Pred>
  bool until(Pred pred, std::chrono::seconds limit = 90s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Json v = view();
      if (v.contains("st")) states.insert(v["st"].value("state", ""));
      if (pred(v)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void make(const std::string& rel, std::size_t n, std::int64_t mtime, char salt = 0) {
    std::string path = tree + "/" + rel;
    (void)mkdirAll(dirName(path));
    std::string d(n, '\0');
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i * 7 + rel.size() + salt) & 0xff);
    writeAll(path, d);
    timespec ts[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }

  // Every regular file of the tree that belongs to the backup, with its P.
  std::map<std::string, std::string> expected(const std::set<std::string>& leftOut) {
    std::map<std::string, std::string> m;
    for (auto& e : std::filesystem::recursive_directory_iterator(tree)) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      std::string rel = e.path().string().substr(tree.size() + 1);
      if (leftOut.count(rel)) continue;
      m[rel] = sha256(readAll(e.path().string()));
    }
    return m;
  }

  FakeHome home;
  TempDir dir;
  std::string data, tree;
  std::unique_ptr<Subprocess> app;
  std::set<std::string> states;
};

TEST_F(BackupApp, LinkBackUpResumeFreeSpaceQuotaUnlink) {
  const std::int64_t old = std::time(nullptr) - 800LL * 86400;
  const std::string nfdName = "Cafe\xcc\x81.jpg";
  make("a.jpg", 1000, old);
  make("nested/deep/b.png", 2000, old + 1);
  make("nested/" + nfdName, 300, old + 2);
  make("empty.txt", 0, old + 3);
  make("exact.bin", 8388608, old + 4);
  make("over.bin", 8388609, old + 5);
  make("clutter.tmp", 10, old);
  make(".hidden", 10, old);
  make("node_modules/x.js", 10, old);
  ASSERT_EQ(::symlink((tree + "/a.jpg").c_str(), (tree + "/link.jpg").c_str()), 0);
  const std::set<std::string> leftOut = {"clutter.tmp", ".hidden", "node_modules/x.js"};

  start();
  // Link: the confirmation page's address is in the log; the test confirms its token.
  ASSERT_EQ(post("/api/bk/link", {{"id", "fakehome"}}), Json({{"ok", true}}));
  std::string log = readAll(data + "/connect.log");
  auto at = log.find("#pc=");
  ASSERT_NE(at, std::string::npos) << log;
  std::string token = log.substr(at + 4, 32);
  home.bk({{"confirm", token}, {"key", "key-A"}});
  ASSERT_TRUE(until([](const Json& v) { return v.value("linked", false); }, 30s));

  // Chunks answered slowly, so that the poll every 100 ms sees "uploading"
  // even on a loaded machine.
  home.bk({{"chunkDelayMs", 600}});
  ASSERT_EQ(post("/api/bk/add", {{"id", "fakehome"}, {"path", tree}}), Json({{"ok", true}}));
  ASSERT_EQ(post("/api/bk/now", {{"id", "fakehome"}}), Json({{"ok", true}}));
  ASSERT_TRUE(until([](const Json& v) { return v.value("last", 0) > 0 && settled(v); }))
      << view().dump() << "\n" << readAll(data + "/connect.log");
  EXPECT_TRUE(states.count("uploading")) << Json(states).dump();
  home.bk({{"chunkDelayMs", 0}});
  Json v = view();
  EXPECT_EQ(v["lastN"], 6);
  EXPECT_EQ(v["used"], 0);

  bool changedA = false;
  auto checkStored = [&] {
    Json files = home.bkState()["files"];
    auto want = expected(leftOut);
    EXPECT_EQ(files.size(), want.size()) << files.dump();
    for (auto& [rel, sum] : want) {
      std::string p = "Pictures/" + (rel == "nested/" + nfdName ? std::string("nested/Caf\xc3\xa9.jpg") : rel);
      ASSERT_TRUE(files.contains(p)) << p;
      EXPECT_EQ(files[p]["sha256"], sum) << p;
      EXPECT_EQ(files[p]["uploads"], rel == "a.jpg" && changedA ? 2 : 1) << p;
    }
  };
  checkStored();

  // A second run sends nothing; a changed file goes alone.
  std::size_t ups = home.requests("/rapi/pcbk/up").size();
  ASSERT_EQ(post("/api/bk/now", {{"id", "fakehome"}}), Json({{"ok", true}}));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(until([](const Json& v) { return settled(v); }));
  EXPECT_EQ(home.requests("/rapi/pcbk/up").size(), ups);
  make("a.jpg", 1000, old + 100, 1);
  changedA = true;
  ASSERT_EQ(post("/api/bk/now", {{"id", "fakehome"}}), Json({{"ok", true}}));
  ASSERT_TRUE(until([&](const Json&) { return home.bkState()["files"]["Pictures/a.jpg"]["m"] == old + 100; }));
  ASSERT_TRUE(until([](const Json& v) { return settled(v); }));
  EXPECT_EQ(home.requests("/rapi/pcbk/up").size(), ups + 1);

  // Killed in the middle of a run, started again: everything arrives once.
  for (int i = 0; i < 24; ++i) make("batch/" + std::to_string(i) + ".bin", 100000, old + 200 + i);
  home.bk({{"chunkDelayMs", 300}});
  ASSERT_EQ(post("/api/bk/now", {{"id", "fakehome"}}), Json({{"ok", true}}));
  ASSERT_TRUE(until([](const Json& v) { return v["st"]["state"] == "uploading" && v["st"].value("done", 0) >= 3; }));
  app->kill(SIGKILL);
  app->wait(5s);
  home.bk({{"chunkDelayMs", 0}});
  start();
  ASSERT_EQ(post("/api/bk/now", {{"id", "fakehome"}}), Json({{"ok", true}}));
  ASSERT_TRUE(until([&](const Json& v) {
    return settled(v) && home.bkState()["files"].size() == expected(leftOut).size();
  }));
  checkStored();

  // Free space: backed-up photos older than a year go to the Trash, except one
  // changed after the search and one the server does not confirm.
  home.bk({{"bad", {"Pictures/nested/deep/b.png"}}});
  ASSERT_EQ(post("/api/bk/cleanscan", {{"id", "fakehome"}, {"days", 365}}), Json({{"ok", true}}));
  ASSERT_TRUE(until([](const Json& v) { return v.contains("clean") && v["clean"]["busy"] == false; }));
  EXPECT_EQ(view()["clean"]["n"], 2) << view().dump();  // a.jpg and the composed name
  make("a.jpg", 1000, old + 101, 1);
  ASSERT_EQ(post("/api/bk/cleando", {{"id", "fakehome"}}), Json({{"ok", true}}));
  ASSERT_TRUE(until([](const Json& v) { return v["clean"]["busy"] == false && v["clean"]["n"] == 0; }));
  Json c = view()["clean"];
  EXPECT_EQ(c["moved"], 1);
  EXPECT_EQ(c["err"], "some");
  std::string trash = dir.path() + "/share/Trash";
  EXPECT_FALSE(std::filesystem::exists(tree + "/nested/" + nfdName));
  EXPECT_TRUE(std::filesystem::exists(trash + "/files/" + nfdName));
  EXPECT_TRUE(std::filesystem::exists(trash + "/info/" + nfdName + ".trashinfo"));
  EXPECT_TRUE(std::filesystem::exists(tree + "/a.jpg"));
  EXPECT_TRUE(std::filesystem::exists(tree + "/nested/deep/b.png"));

  // Quota: the run stops with "quota".
  make("more.bin", 5000, old + 500);
  home.bk({{"quotaBytes", 1}});
  ASSERT_EQ(post("/api/bk/now", {{"id", "fakehome"}}), Json({{"ok", true}}));
  ASSERT_TRUE(until([](const Json& v) { return v["st"]["state"] == "quota"; }));
  EXPECT_EQ(view()["st"]["err"], "bkQuota");

  // Unlinking revokes the key.
  ASSERT_EQ(post("/api/bk/off", {{"id", "fakehome"}}), Json({{"ok", true}}));
  EXPECT_EQ(home.bkState()["revoked"], Json({"key-A"}));
  EXPECT_EQ(view()["linked"], false);
  log = readAll(data + "/connect.log");
  EXPECT_NE(log.find("電腦備份：停止（Fake Home）"), std::string::npos);
  EXPECT_NE(log.find("電腦備份：Fake Home 停下來（bkQuota）"), std::string::npos);
}

}  // namespace
}  // namespace lk::test
