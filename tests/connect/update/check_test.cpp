// Checks and installs against a file server of the test's own, with a key made
// for the test and an install folder in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "connect/common/log.h"
#include "connect/update/check.h"
#include "connect/update/fixture.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

using test::readAll;
using test::writeAll;
using Json = nlohmann::json;

// Two versions one build apart: tests run as kA and expect kB to be offered as newer.
const char* kA = "2026.11.09-370";
const char* kB = "2026.11.09-371";

// "<dir>/LarkspanConnect/bin/LarkspanConnect" as a script that prints its name.
std::string makeInstall(const std::string& dir, const std::string& name) {
  // The returned path becomes the updater's exe path, and the echoed name in the script lets a
  // test tell which copy is installed by reading the file.
  std::filesystem::create_directories(dir + "/LarkspanConnect/bin");
  std::string exe = dir + "/LarkspanConnect/bin/LarkspanConnect";
  writeAll(exe, "#!/bin/sh\necho " + name + "\n");
  ::chmod(exe.c_str(), 0755);
  return exe;
}

std::string packageOf(const std::string& name) {
  // A package laid out like an install: the top folder, an executable program that echoes `name`,
  // and one more executable entry; the refused cases build zips that break this layout.
  return test::makeZip({{"LarkspanConnect/", "", S_IFDIR | 0755},
                        {"LarkspanConnect/bin/LarkspanConnect", "#!/bin/sh\necho " + name + "\n", S_IFREG | 0755},
                        {"LarkspanConnect/bin/lkdescribe", "d", S_IFREG | 0755}});
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorted so listings compare directly; '.' sorts before 'L', so a ".lkupdate-" entry comes
  // before "LarkspanConnect".
  std::sort(out.begin(), out.end());
  return out;
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test opens its own log, so log() sees only that test's lines.
    ASSERT_TRUE(logOpen(dir_.file("connect.log")));
    std::filesystem::create_directories(dir_.file("inst"));
    // Every test starts with A installed under inst.
    exe_ = makeInstall(dir_.file("inst"), "A");
  }
  void TearDown() override { logClose(); }

  // restart and exitSoon only record their calls, so an install neither starts a program nor ends
  // the test process; tables_ is handed over by pointer.
  UpdaterConfig config(std::string version = kA) {
    UpdaterConfig c;
    c.appVersion = std::move(version);
    c.base = srv_.base();
    c.publicKey = key_.publicB64();
    c.platform = "app:connect-linux-x64";
    c.exePath = exe_;
    c.chanPath = dir_.file("channel.json");
    c.tables = &tables_;
    c.restart = [this](const std::string& exe) {
      restarted_.push_back(exe);
      return Error();
    };
    c.exitSoon = [this] { ++exits_; };
    return c;
  }

  // The hash and size are computed from `bytes`, which need not match what the server serves; the
  // refused cases rely on that mismatch.
  Json entry(const std::string& version, const std::string& file, const std::string& bytes) {
    return {{"version", version}, {"platform", "app:connect-linux-x64"}, {"url", srv_.base() + "/apps/" + file},
            {"sha256", sha256Hex(bytes)}, {"size", bytes.size()}};
  }
  // A stable list offering B, and an empty beta list.
  void offerB(const std::string& bytes) {
    srv_.put("/apps/b.zip", bytes);
    // An empty prefix publishes the stable list and "beta/" the beta one, as the request paths
    // checked in the first test show.
    test::publishList(srv_, key_, "", Json::array({entry(kB, "b.zip", bytes)}).dump());
    test::publishList(srv_, key_, "beta/", "[]");
  }
  bool requested(const std::string& path) {
    auto r = srv_.requested();
    return std::find(r.begin(), r.end(), path) != r.end();
  }
  std::string log() { return readAll(dir_.file("connect.log")); }

  test::TempDir dir_;
  test::FileServer srv_;
  test::TestKey key_;
  ver::ReleaseTables tables_;
  std::string exe_;
  std::vector<std::string> restarted_;
  int exits_ = 0;
};

TEST_F(UpdateCheck, FindsTheNewestAndLearnsReleaseRowsOfBothLists) {
  const std::string pkgB = packageOf("B");
  srv_.put("/apps/b.zip", pkgB);
  Json stable = Json::array({entry(kB, "b.zip", pkgB),
                             {{"platform", "release:stable"}, {"releases", {{{"b", 369}, {"v", "1.0.1"}}}}}});
  Json beta = Json::array({entry("2026.11.10-1", "c.zip", "c"), {{"platform", "release:beta"}, {"releases", {{{"b", 372}}}}}});
  test::publishList(srv_, key_, "", stable.dump());
  test::publishList(srv_, key_, "beta/", beta.dump());
  Updater u(config());

  u.updCheck();
  Json view = u.updView();
  // With beta off, the newer beta package is not offered...
  EXPECT_EQ(view, Json::parse(R"({"busy":false,"error":"","can":true,"beta":false,
      "latest":"2026.11.09-371","latestLabel":"1.0.2 (371) Alpha"})"));
  // ...but the beta list's rows are learned and saved with every known row.
  EXPECT_EQ(readAll(dir_.file("channel.json")), R"({"stable":{"368":"1.0","369":"1.0.1"},"betaBuilds":[367,372]})");
  // The saved channel file must be readable and writable by its owner only.
  struct stat st{};
  ASSERT_EQ(::stat(dir_.file("channel.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A check makes exactly these four requests, stable before beta and each list before its
  // signature, and downloads no package.
  EXPECT_EQ(srv_.requested(), (std::vector<std::string>{"/download/metadata.json", "/download/metadata.json.sig",
                                                        "/download/beta/metadata.json",
                                                        "/download/beta/metadata.json.sig"}));
  EXPECT_EQ(srv_.lastUserAgent(), "LarkspanConnect/2026.11.09-370");
  EXPECT_EQ(srv_.lastCacheControl(), "no-cache");

  // Following beta offers the beta package; leaving it goes back.
  EXPECT_EQ(Json(u.updateAction(Json{{"beta", true}}))["latest"], "2026.11.10-1");
  EXPECT_EQ(Json(u.updView())["beta"], true);
  EXPECT_EQ(Json(u.updateAction(Json{{"beta", false}}))["latest"], kB);
  std::string text = log();
  // Log lines are matched whole, leading space and trailing newline included.
  EXPECT_NE(text.find(" 有新版 2026.11.09-371\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" 更新管道：跟隨 Beta\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" 更新管道：只裝正式版\n"), std::string::npos) << text;
}

TEST_F(UpdateCheck, FailedChecksKeepTheFoundPackage) {
  const std::string pkgB = packageOf("B");
  offerB(pkgB);
  Updater u(config());
  u.updCheck();
  ASSERT_EQ(Json(u.updView())["latest"], kB);

  const std::string good = Json::array({entry(kB, "b.zip", pkgB)}).dump();
  test::TestKey other;
  std::string flipped = good;
  // Changing one bit of one byte of a list signed as the original must fail verification.
  flipped[5] ^= 1;
  // Validly signed, yet the expected result is badSig and not badList, so what gets verified is
  // the list as cut at its cap.
  const std::string big = "[" + std::string(1048576, ' ') + "]";  // signed whole, read only to the cap
  struct Case {
    const char* name;
    std::string list, sig;
    int listStatus;
    std::string want;
  } cases[] = {
      {"signed with another key", good, other.sign(good), 200, "badSig"},
      {"one byte changed", flipped, key_.sign(good), 200, "badSig"},
      {"signed, but not an array", "{}", key_.sign("{}"), 200, "badList"},
      {"list larger than its cap", big, key_.sign(big), 200, "badSig"},
      {"signature file larger than its cap", good, std::string(5000, ' ') + key_.sign(good), 200, "badSig"},
      {"list missing", good, key_.sign(good), 404, "HTTP 404"},
  };
  // One Updater runs every case, so each failed check starts with kB already found and must keep
  // it.
  for (const Case& c : cases) {
    srv_.put("/download/metadata.json", c.list, c.listStatus);
    srv_.put("/download/metadata.json.sig", c.sig);
    u.updCheck();
    Json view = u.updView();
    EXPECT_EQ(view["error"], c.want) << c.name;
    EXPECT_EQ(view["latest"], kB) << c.name;
  }
  EXPECT_NE(log().find(" 檢查新版失敗：badSig\n"), std::string::npos);

  // A broken beta list does not fail the check; a good check clears the error,
  // and finding nothing newer clears the package.
  offerB(pkgB);
  // Only the beta signature is broken; the stable list is valid again.
  srv_.put("/download/beta/metadata.json.sig", "x");
  u.updCheck();
  EXPECT_EQ(Json(u.updView())["error"], "");
  // An empty stable list, with the beta list still empty, finds nothing, so "latest" leaves the
  // view.
  test::publishList(srv_, key_, "", "[]");
  u.updCheck();
  EXPECT_FALSE(Json(u.updView()).contains("latest"));
}

TEST_F(UpdateCheck, DevelopmentVersionNeverAsks) {
  offerB(packageOf("B"));
  // With the version "dev-build" no request is made, "can" is false and applying reports noUpdate.
  Updater u(config("dev-build"));
  u.updCheck();
  EXPECT_EQ(Json(u.updView()), Json::parse(R"({"busy":false,"error":"","can":false,"beta":false})"));
  EXPECT_TRUE(srv_.requested().empty());
  EXPECT_EQ(u.updApply().message(), "noUpdate");
}

TEST_F(UpdateCheck, InstallReplacesTheFolderAndRestarts) {
  const std::string pkgB = packageOf("B");
  offerB(pkgB);
  UpdaterConfig c = config();
  // installStep is called from inside updApply, so self is set once the Updater exists and before
  // any apply.
  Updater* self = nullptr;
  std::vector<std::string> duringInstall;
  // At the "unpacked" step a check and a second apply run inside the install; the check must send
  // no request and the view must show busy.
  c.installStep = [&](std::string_view step) {
    if (step != "unpacked") return;
    // An install excludes checks and second installs.
    srv_.clearLog();
    self->updCheck();
    duringInstall = srv_.requested();
    EXPECT_EQ(self->updApply().message(), "noUpdate");
    EXPECT_EQ(Json(self->updView())["busy"], true);
  };
  Updater u(std::move(c));
  self = &u;
  // Before any check nothing is found, so applying fails without reaching an install step.
  EXPECT_EQ(u.updApply().message(), "noUpdate");  // nothing found yet
  u.updCheck();

  EXPECT_EQ(Json(u.updateAction(Json{{"apply", true}})), Json::parse(R"({"ok":true})"));
  EXPECT_TRUE(duringInstall.empty());
  // restart gets the original exe path, which now holds the new program, and exitSoon runs once.
  EXPECT_EQ(restarted_, std::vector<std::string>{exe_});
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(readAll(exe_), "#!/bin/sh\necho B\n");
  // The old folder waits beside it for the new copy's clean-up.
  std::vector<std::string> beside = entriesOf(dir_.file("inst"));
  ASSERT_EQ(beside.size(), 2u);
  // The old copy sits in a ".lkupdate-" folder next to the new one, sorted first, with A kept
  // under old/.
  EXPECT_EQ(beside[0].rfind(".lkupdate-", 0), 0u);
  EXPECT_EQ(readAll(dir_.file("inst/" + beside[0] + "/old/bin/LarkspanConnect")), "#!/bin/sh\necho A\n");
  EXPECT_NE(log().find(" 更新到 2026.11.09-371\n"), std::string::npos);
  // The flag stays set until the process ends: no second install.
  EXPECT_EQ(u.updApply().message(), "noUpdate");
  EXPECT_EQ(Json(u.updView())["busy"], true);

  // cleanOld removes what the install left beside the program's folder, leaving only the new
  // install.
  cleanOld(exe_);
  EXPECT_EQ(entriesOf(dir_.file("inst")), std::vector<std::string>{"LarkspanConnect"});
}

TEST_F(UpdateCheck, RefusedPackagesLeaveTheInstallAlone) {
  const std::string pkgB = packageOf("B");
  // Each case declares or serves something that must be refused before the installed folder is
  // touched.
  const std::string noProgram = test::makeZip({{"LarkspanConnect/bin/lkdescribe", "d", S_IFREG | 0755}});
  const std::string notExecutable =
      test::makeZip({{"LarkspanConnect/bin/LarkspanConnect", "x", S_IFREG | 0644}});
  const std::string escape =
      test::makeZip({{"LarkspanConnect/bin/LarkspanConnect", "x", S_IFREG | 0755}, {"../evil", "x", S_IFREG | 0644}});
  struct Case {
    const char* name;
    std::string declared;  // the bytes the list describes
    std::string served;    // what the server sends
    int status;
    std::string want;
  } cases[] = {
      {"one byte more than the size", std::string(1000, 'z'), std::string(1001, 'z'), 200, "badFile"},
      {"one byte less", pkgB, pkgB.substr(1), 200, "badFile"},
      {"another hash", pkgB, packageOf("C"), 200, "badFile"},
      {"download fails", pkgB, "", 404, "download:HTTP 404"},
      {"no program in the package", noProgram, noProgram, 200, "badFile"},
      {"program not executable", notExecutable, notExecutable, 200, "badFile"},
      {"entry outside the folder", escape, escape, 200, "unzip:unsafe path \"../evil\""},
  };
  // A fresh Updater per case, so a failed install cannot leave the busy flag set for the next one.
  for (const Case& c : cases) {
    srv_.put("/apps/b.zip", c.served, c.status);
    test::publishList(srv_, key_, "", Json::array({entry(kB, "b.zip", c.declared)}).dump());
    test::publishList(srv_, key_, "beta/", "[]");
    Updater u(config());
    u.updCheck();
    // Only the error comes back; download and unzip failures carry a prefix naming the stage.
    EXPECT_EQ(Json(u.updateAction(Json{{"apply", true}})), Json({{"error", c.want}})) << c.name;
    EXPECT_EQ(Json(u.updView())["busy"], false) << c.name;
    EXPECT_EQ(entriesOf(dir_.file("inst")), std::vector<std::string>{"LarkspanConnect"}) << c.name;
    EXPECT_EQ(readAll(exe_), "#!/bin/sh\necho A\n") << c.name;
  }
  // The "../evil" entry, taken from inst, would have landed in the test's own folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("evil")));
  EXPECT_TRUE(restarted_.empty());
  EXPECT_EQ(exits_, 0);
  EXPECT_NE(log().find(" 更新失敗：badFile\n"), std::string::npos);
}

// A folder the user cannot write: checked before anything is downloaded. The
// install runs as an unprivileged user in a child process when the tests run
// as root, who may write anywhere.
TEST_F(UpdateCheck, ReadOnlyFolderDownloadsNothing) {
  offerB(packageOf("B"));
  const std::string ro = dir_.file("ro");
  std::filesystem::create_directories(ro);
  // The install sits in a folder of its own, so only that folder is made read-only.
  UpdaterConfig c = config();
  c.exePath = makeInstall(ro, "A");
  Updater u(std::move(c));
  u.updCheck();
  // Cleared after the check, so only requests made by the apply are counted.
  srv_.clearLog();
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(ro.c_str(), 0555);
  std::string got;
  // A user who is not root gets the refusal directly; as root, a child switches to an unprivileged
  // user and sends the message back through a pipe.
  if (::geteuid() != 0) {
    got = u.updApply().message();
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      std::string w = u.updApply().message();
      (void)!::write(fds[1], w.data(), w.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Exit status 3 means the child could not switch users, so the test is skipped instead of
    // failed.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 3) GTEST_SKIP() << "cannot change to an unprivileged user";
  }
  ::chmod(ro.c_str(), 0755);
  EXPECT_EQ(got, "readOnly");
  // The refusal comes before any download, so the cleared request log stays empty and A is still
  // installed.
  EXPECT_TRUE(srv_.requested().empty());
  EXPECT_EQ(readAll(ro + "/LarkspanConnect/bin/LarkspanConnect"), "#!/bin/sh\necho A\n");
}

}  // namespace
}  // namespace lk::connect
