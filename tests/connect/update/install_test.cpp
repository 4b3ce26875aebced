// The install folder: its layout, the safe unpacking of packages, and
// replacement that survives being killed at any step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "connect/update/check.h"
#include "connect/update/fixture.h"
#include "connect/update/install.h"
#include "connect/update/unzip.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

using test::readAll;
using test::writeAll;
using test::ZipEntry;

// lstat reports a link as a link, and the full st_mode is returned, which is why the checks
// compare against type bits combined with permissions.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

// Sorted so comparisons ignore directory order; the tests use it to prove nothing was left beside
// the expected folder.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Only a program at LarkspanConnect/bin/LarkspanConnect maps to its install folder two levels up;
// locations under /usr give unsupported, and any other layout or an empty path gives notApp.
TEST(UpdateInstall, InstallFolderOfTheProgram) {
  struct Case {
    const char* exe;
    const char* want;  // folder, or error word
  } cases[] = {
      {"/opt/x/LarkspanConnect/bin/LarkspanConnect", "/opt/x/LarkspanConnect"},
      {"/home/u/LarkspanConnect/bin/LarkspanConnect", "/home/u/LarkspanConnect"},
      {"/usr/lib/LarkspanConnect/bin/LarkspanConnect", "unsupported"},
      {"/usr/bin/LarkspanConnect", "unsupported"},
      {"/home/u/src/build/LarkspanConnect", "notApp"},
      {"/home/u/Other/bin/LarkspanConnect", "notApp"},
      {"/home/u/LarkspanConnect/sbin/LarkspanConnect", "notApp"},
      {"", "notApp"},
  };
  for (const Case& c : cases) {
    auto got = appBundle(c.exe);
    // Either the folder or the error message is compared against one column, so each row names
    // exactly one outcome.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.exe;
  }
}

TEST(UpdateUnzip, RefusesEntriesThatLeaveTheFolderOrAreNotPlain) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string want;
  } cases[] = {
      {"parent folder", {{"../x", "x"}}, "unsafe path \"../x\""},
      {"parent inside", {{"a/b/../../../x", "x"}}, "unsafe path \"a/b/../../../x\""},
      {"absolute", {{"/tmp/x", "x"}}, "unsafe path \"/tmp/x\""},
      {"symbolic link", {{"a/link", "/etc/passwd", S_IFLNK | 0777}}, "link \"a/link\""},
      {"character device", {{"a/tty", "", S_IFCHR | 0666}}, "device \"a/tty\""},
      {"pipe", {{"a/fifo", "", S_IFIFO | 0666}}, "device \"a/fifo\""},
      {"file under a file", {{"a", "x"}, {"a/b", "y"}}, ""},
  };
  // Each case unpacks into a fresh out folder; after the refusal the temporary folder must still
  // hold only out, and no link may exist.
  for (const Case& c : cases) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.file("out"));
    Error e = unzipInto(test::makeZip(c.entries), dir.file("out"));
    ASSERT_FALSE(e.ok()) << c.name;
    // An empty want, as for a file placed under another file, accepts any message; only the
    // refusal is required.
    if (!c.want.empty()) {
      EXPECT_EQ(e.message(), c.want) << c.name;
    }
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out"}) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/a/link"))) << c.name;
  }
  test::TempDir dir;
  // Bytes that are not a whole archive must fail.
  EXPECT_FALSE(unzipInto("PK\x03\x04 not really", dir.path()).ok());
}

// Permission bits survive, the set-user bit is dropped, and a read-only folder is widened so that
// 0500 becomes 0700.
TEST(UpdateUnzip, KeepsModeBitsAndBounds) {
  test::TempDir dir;
  std::string zip = test::makeZip({
      {"p/bin/run", "#!/bin/sh\n", S_IFREG | 0750},
      {"p/secret", "s", S_IFREG | 0600},
      {"p/suid", "s", S_IFREG | 04755},
      {"p/locked/", "", S_IFDIR | 0500},
      {"p/deep/er/file", "f", S_IFREG | 0644},
  });
  ASSERT_TRUE(unzipInto(zip, dir.path()).ok());
  EXPECT_EQ(readAll(dir.file("p/bin/run")), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(dir.file("p/bin/run")), S_IFREG | 0750);
  EXPECT_EQ(modeOf(dir.file("p/secret")), S_IFREG | 0600);
  EXPECT_EQ(modeOf(dir.file("p/suid")), S_IFREG | 0755);    // no set-user bit
  EXPECT_EQ(modeOf(dir.file("p/locked")), S_IFDIR | 0700);  // the owner may still move and remove it
  EXPECT_EQ(readAll(dir.file("p/deep/er/file")), "f");

  test::TempDir small;
  // 2000 bytes against maxBytes 1000 fails with a message that names the limit, and two entries
  // against maxEntries 1 fail too.
  Error e = unzipInto(test::makeZip({{"a", std::string(2000, 'a')}}), small.path(), {.maxBytes = 1000});
  EXPECT_NE(e.message().find("more than 1000 bytes"), std::string::npos) << e.message();
  test::TempDir few;
  EXPECT_FALSE(unzipInto(test::makeZip({{"a", "1"}, {"b", "2"}}), few.path(), {.maxEntries = 1}).ok());
}

// Runs the installed program and returns what it printed.
std::string runProgram(const std::string& exe) {
  // Any nonzero exit becomes "failed to start", which never matches an expected output.
  auto r = test::Subprocess::run({exe}, {}, {.pipeStdin = false}, std::chrono::seconds(10));
  return r.status == 0 ? r.out : "failed to start";
}

// Kills an install at each of its steps (in a child process, with SIGKILL):
// the install folder always holds a program that starts, the old one before
// the swap and the new one after it.
TEST(UpdateInstall, KilledAtAnyStepLeavesAProgramThatStarts) {
  // Each row names the step after which the install is killed and the swap method; killing before
  // the swap must leave A, and killing at or after it must leave B.
  struct Case {
    const char* step;
    bool exchange;
    const char* want;
  } cases[] = {
      {"unpacked", true, "A\n"},
      {"swapped", true, "B\n"},
      {"settled", true, "B\n"},
      {"unpacked", false, "A\n"},
      {"swapped", false, "B\n"},
  };
  const std::string pkg =
      test::makeZip({{"LarkspanConnect/bin/LarkspanConnect", "#!/bin/sh\necho B\n", S_IFREG | 0755}});
  for (const Case& c : cases) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.file("LarkspanConnect/bin"));
    const std::string exe = dir.file("LarkspanConnect/bin/LarkspanConnect");
    writeAll(exe, "#!/bin/sh\necho A\n");
    ::chmod(exe.c_str(), 0755);
    // The install runs in a forked child, so SIGKILL ends only the child; the after hook fires
    // after each step, so _exit(0) is reached only when the named step never came.
    pid_t pid = ::fork();
    if (pid == 0) {
      InstallOptions opt;
      opt.exchange = c.exchange;
      std::string at = c.step;
      opt.after = [&](std::string_view step) {
        if (step == at) ::raise(SIGKILL);
      };
      (void)installUpdate(exe, pkg, opt);
      ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // A normal exit shows that the named step was never reached, and the assertion reports that
    // case.
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << c.step << " was never reached";
    EXPECT_EQ(runProgram(exe), c.want) << c.step << (c.exchange ? " (exchange)" : " (renames)");
    // The leftovers go with the next updated start.
    cleanOld(exe);
    // After cleanOld, only the install folder remains beside it.
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"LarkspanConnect"}) << c.step;
  }
}

TEST(UpdateInstall, RestartFailureIsReported) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.file("LarkspanConnect/bin"));
  const std::string exe = dir.file("LarkspanConnect/bin/LarkspanConnect");
  writeAll(exe, "#!/bin/sh\necho A\n");
  ::chmod(exe.c_str(), 0755);
  InstallOptions opt;
  // The hook takes the place of starting the new program, and its error comes back prefixed, e.g.
  // "no such program" becomes "restart:no such program".
  opt.restart = [](const std::string&) { return Error::New("no such program"); };
  Error e = installUpdate(
      exe, test::makeZip({{"LarkspanConnect/bin/LarkspanConnect", "#!/bin/sh\necho B\n", S_IFREG | 0755}}), opt);
  EXPECT_EQ(e.message(), "restart:no such program");
}

// The packaging script's archive of the build tree unpacks into an install
// folder whose program starts, and the entry it prints describes the archive.
TEST(UpdateInstall, PackageOfTheBuildTree) {
  test::TempDir dir;
  const std::string zip = dir.file("p.zip");
  // The script gets the build folder, the archive path and a base address; it must finish within
  // 120 seconds and print one entry as JSON.
  auto r = test::Subprocess::run({"bash", std::string(LK_SOURCE_DIR) + "/scripts/make_package.sh", LK_BINARY_DIR, zip,
                                  "http://h/l/"},
                                 {}, {.pipeStdin = false}, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = readAll(zip);
  auto entry = json::parse(r.out);
  ASSERT_TRUE(entry) << r.out;
  EXPECT_EQ((*entry)["platform"], "app:connect-linux-x64");
  // The url is the base plus apps/ and the archive's name, and size and sha256 describe the bytes
  // exactly as written.
  EXPECT_EQ((*entry)["url"], "http://h/l/apps/p.zip");
  EXPECT_EQ((*entry)["size"], bytes.size());
  EXPECT_EQ((*entry)["sha256"], sha256Hex(bytes));

  std::filesystem::create_directory(dir.file("out"));
  ASSERT_TRUE(unzipInto(bytes, dir.file("out")).ok());
  for (const char* prog : {"LarkspanConnect", "lkdescribe"}) {
    std::string path = dir.file(std::string("out/LarkspanConnect/bin/") + prog);
    // Both programs must unpack as 0755 and match the built ones byte for byte.
    EXPECT_EQ(modeOf(path) & 0777, 0755u) << prog;
    EXPECT_EQ(readAll(path), readAll(std::string(LK_BINARY_DIR) + "/" + prog)) << prog;
  }
}

}  // namespace
}  // namespace lk::connect
