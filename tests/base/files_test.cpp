/*
 * Exercises the file helpers on a real temporary folder: atomic replace, cleanup of stale
 * temporaries, bounded reads, setting a broken file aside, recursive folder creation and path
 * splitting. listDir and modeOf read results back with raw POSIX calls rather than through the
 * code under test. Each test that changes the umask puts it back.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "support/temp_dir.h"

namespace lk {
namespace {

using test::readAll;
using test::TempDir;
using test::writeAll;

// opendir's result is not checked, so the folder must exist. The . and .. entries are left out.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// Keeps only the permission and set-id bits, so results compare directly with octal modes such as
// 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, ReplacesWholeFileWithExactMode) {
  TempDir dir;
  std::string path = dir.file("peers.json");
  // The old text is longer than the new, so a write in place without truncation would leave a tail
  // and fail the read-back.
  writeAll(path, "old contents that are longer");
  mode_t old = umask(022);
  // An Error tests false on success.
  EXPECT_FALSE(writeFileAtomic(path, "new"));
  EXPECT_EQ(readAll(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  AtomicWriteOptions opt;
  opt.mode = 0640;
  umask(077);  // the requested mode holds whatever the umask
  EXPECT_FALSE(writeFileAtomic(path, "again", opt));
  umask(old);
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"peers.json"});  // no temporary left
}

// Here the rename fails after the temporary was written. The message names the temporary: a dot,
// the base name and a dash. Afterwards the folder must hold only the target.
TEST(WriteFileAtomic, FailedRenameLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.file("state");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  writeAll(dir.file("state/keep"), "x");  // a non-empty folder cannot be renamed over
  Error e = writeFileAtomic(path, "data");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().rfind("rename " + dir.path() + "/.state-", 0) == 0) << e.message();
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"state"});
}

// With no write permission on the folder, no new entry can be made, so the write fails with EACCES
// and the old file stays.
TEST(WriteFileAtomic, ReadOnlyFolderFailsAndKeepsOldFile) {
  TempDir dir;
  std::string path = dir.file("application.json");
  writeAll(path, "old");
  chmod(dir.path().c_str(), 0500);
  AtomicWriteOptions opt;
  opt.tmpPrefix = ".application-";
  int code;
  if (geteuid() != 0) {
    code = writeFileAtomic(path, "new", opt).errnoCode();
  } else {
    // Folder permissions do not bind root: write as an unprivileged user.
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
      // The child's errno comes back as its exit status; 255 marks a failed drop of privileges.
      _exit(writeFileAtomic(path, "new", opt).errnoCode());
    }
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    code = WEXITSTATUS(ws);
  }
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(code, EACCES);
  EXPECT_EQ(readAll(path), "old");
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"application.json"});
}

TEST(WriteFileAtomic, MissingFolderIsAnOsError) {
  TempDir dir;
  Error e = writeFileAtomic(dir.file("no/such/file"), "x");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.isNotExist());
}

// Only names made of the prefix, one or more decimal digits and ".tmp" count. By default the
// prefix is a dot, the base name and a dash, so the 123 and 7 files go and every other name stays.
// Matching folders and symbolic links are kept, as is a file another open description holds under
// flock.
TEST(RemoveStaleTemps, OnlyUnlockedTemporariesOfThatFile) {
  TempDir dir;
  const std::string path = dir.file("servers.json");
  writeAll(path, "[]");
  for (const char* name : {".servers.json-123.tmp", ".servers.json-7.tmp", ".servers.json-12a.tmp", ".servers.json-.tmp",
                           "servers.json-5.tmp", ".other.json-5.tmp", ".servers.json-5.tmpx", ".peers-5.tmp"})
    writeAll(dir.file(name), "old copy");
  ASSERT_EQ(mkdir(dir.file(".servers.json-77.tmp").c_str(), 0700), 0);
  ASSERT_EQ(symlink(path.c_str(), dir.file(".servers.json-8.tmp").c_str()), 0);
  // A writer at work holds its temporary locked.
  writeAll(dir.file(".servers.json-9.tmp"), "being written");
  int live = open(dir.file(".servers.json-9.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX), 0);

  EXPECT_EQ(removeStaleTemps(path), 2);
  EXPECT_EQ(listDir(dir.path()),
            (std::set<std::string>{"servers.json", ".servers.json-9.tmp", ".servers.json-12a.tmp",
                                   ".servers.json-.tmp", "servers.json-5.tmp", ".other.json-5.tmp",
                                   ".servers.json-5.tmpx", ".peers-5.tmp", ".servers.json-77.tmp",
                                   ".servers.json-8.tmp"}));
  close(live);
  EXPECT_EQ(removeStaleTemps(path), 1);  // its writer is gone

  AtomicWriteOptions peers;
  peers.tmpPrefix = ".peers-";
  // With the .peers- prefix only .peers-5.tmp goes, and servers.json is left as it was.
  EXPECT_EQ(removeStaleTemps(dir.file("peers.json"), peers), 1);
  EXPECT_EQ(readAll(path), "[]");
  EXPECT_EQ(removeStaleTemps(dir.file("missing/servers.json")), 0);
}

// The limit is inclusive: 10 bytes pass a limit of 10, and a limit of 9 gives EFBIG. A missing
// file's message is the operation, the path and the system text.
TEST(ReadFile, BoundedInBytes) {
  TempDir dir;
  writeAll(dir.file("ten"), "0123456789");
  EXPECT_EQ(*readFile(dir.file("ten"), 10), "0123456789");
  auto r = readFile(dir.file("ten"), 9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().errnoCode(), EFBIG);
  auto missing = readFile(dir.file("none"));
  EXPECT_TRUE(missing.error().isNotExist());
  EXPECT_EQ(missing.error().message(), "open " + dir.file("none") + ": No such file or directory");
  EXPECT_EQ(*readFile("/dev/null"), "");
}

// The new name is the path, then ".broken-", then the injected clock's whole Unix seconds. The
// contents move with the file, and a second call finds nothing to move.
TEST(SetAside, NamesTheFileWithUnixSeconds) {
  TempDir dir;
  FakeClock clock;
  std::string path = dir.file("identity.json");
  writeAll(path, "{broken");
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  auto r = setAside(path, clock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, path + ".broken-" + std::to_string(secs));
  EXPECT_EQ(readAll(*r), "{broken");
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  EXPECT_TRUE(setAside(path, clock).error().isNotExist());
}

// The given mode holds on every folder created, even under umask 077, while the existing temp
// folder keeps 0755. A file in the path gives ENOTDIR, and fsyncDir fails on a plain file.
TEST(MkdirAll, CreatesParentsWithModeAndKeepsExisting) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  mode_t old = umask(077);
  EXPECT_FALSE(mkdirAll(dir.file("a/b/c"), 0750));
  umask(old);
  EXPECT_EQ(modeOf(dir.file("a")), 0750u);
  EXPECT_EQ(modeOf(dir.file("a/b/c")), 0750u);
  EXPECT_EQ(modeOf(dir.path()), 0755u);
  EXPECT_FALSE(mkdirAll(dir.file("a/b/c")));
  writeAll(dir.file("f"), "");
  EXPECT_EQ(mkdirAll(dir.file("f/g")).errnoCode(), ENOTDIR);
  EXPECT_FALSE(fsyncDir(dir.path()));
  EXPECT_TRUE(fsyncDir(dir.file("f")));
}

// Trailing and doubled slashes are ignored, an empty path reads as "." and the root stays "/".
// joinPath leaves exactly one slash between its parts and skips an empty part.
TEST(Paths, JoinDirBase) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {{"/a/b", "/a", "b"}, {"a", ".", "a"},   {"/a", "/", "a"}, {"a/b/", "a/b", "b"},
               {"/", "/", "/"},     {"", ".", "."},     {"a//b", "a", "b"}};
  for (const auto& c : cases) {
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(joinPath("/", "b"), "/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a", ""), "a");
}

}  // namespace
}  // namespace lk
