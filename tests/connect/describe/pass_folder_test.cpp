// The queue pass's temporary folder: made and locked by the pass, removed on
// its way out; the start-up clean-up removes only the folders no pass holds,
// whatever locks the file system gives.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "base/files.h"
#include "connect/describe/pass_folder.h"
#include "connect/describe/refusing_locks.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

namespace fs = std::filesystem;

TEST(PassFolder, LeftoversGoAtStartUpButAFolderInUseStays) {
  struct {
    const char* fs;
    FolderLockFn lock;
    bool lockFilesWork, folderLocksWork;
  } cases[] = {
      {"local", &::flock, true, true},
      {"nfs", &test::lockNeedsWriting, true, false},
      {"no locks", &test::lockRefused, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fs);
    test::ScopedFolderLock lock(c.lock);
    test::TempDir dir;
    // Left by passes that ended with their process, frames and all: an older
    // version's (no lock file) and this version's.
    ASSERT_FALSE(mkdirAll(dir.file("aifill-old1/sub"), 0700));
    test::writeAll(dir.file("aifill-old1/x-0.jpg"), "frame");
    ASSERT_FALSE(mkdirAll(dir.file("aifill-old2"), 0700));
    ASSERT_FALSE(mkdirAll(dir.file("aifill-ended"), 0700));
    test::writeAll(dir.file("aifill-ended/pass.lock"), "");
    test::writeAll(dir.file("aifill-ended/z-0.jpg"), "frame");
    // An older version's running pass holds its folder itself.
    ASSERT_FALSE(mkdirAll(dir.file("aifill-older"), 0700));
    const int olderFd = ::open(dir.file("aifill-older").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(olderFd, LOCK_EX), 0);
    // Not ours to remove: another name, and a link's target.
    ASSERT_FALSE(mkdirAll(dir.file("ai"), 0700));
    ASSERT_FALSE(mkdirAll(dir.file("elsewhere"), 0700));
    test::writeAll(dir.file("elsewhere/keep"), "k");
    fs::create_directory_symlink(dir.file("elsewhere"), dir.file("aifill-link"));

    auto running = PassFolder::make(dir.path());
    ASSERT_TRUE(running.ok()) << running.error().message();
    EXPECT_EQ(!(*running)->lockError(), c.lockFilesWork) << (*running)->lockError().message();
    const std::string held = (*running)->path();
    EXPECT_EQ(fs::path(held).filename().string().rfind("aifill-", 0), 0u) << held;
    EXPECT_EQ(fs::status(held).permissions() & fs::perms::all, fs::perms::owner_all);
    test::writeAll(held + "/y-0.jpg", "frame");
    // An older version's clean-up locks the folder itself.
    const int heldFd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(::flock(heldFd, LOCK_EX | LOCK_NB) == 0, c.folderLocksWork);
    ::close(heldFd);

    removeLeftoverPassFolders(dir.path());
    EXPECT_TRUE(fs::exists(held + "/y-0.jpg"));
    EXPECT_TRUE(fs::exists(dir.file("aifill-older")));
    // Where no lock can be taken the folder stays: it may be in use.
    EXPECT_NE(fs::exists(dir.file("aifill-old1")), c.folderLocksWork);
    EXPECT_NE(fs::exists(dir.file("aifill-old2")), c.folderLocksWork);
    EXPECT_NE(fs::exists(dir.file("aifill-ended")), c.lockFilesWork);
    EXPECT_TRUE(fs::exists(dir.file("ai")));
    EXPECT_TRUE(fs::exists(dir.file("elsewhere/keep")));
    ::close(olderFd);

    (*running)->remove();
    EXPECT_FALSE(fs::exists(held));
  }
}

// Another instance's clean-up runs at each moment a new folder is not held
// yet: before the pass opens it, before it locks the folder (its lock file not
// made yet), or before it locks its lock file.
enum class Moment { BeforeOpen, BeforeFolderLock, BeforeFileLock };
std::string cleanUpDir;
Moment cleanUpAt = Moment::BeforeOpen;
void cleanUpNow() { removeLeftoverPassFolders(std::exchange(cleanUpDir, "")); }
void cleanUpWhenMade(const std::string&) {
  if (!cleanUpDir.empty() && cleanUpAt == Moment::BeforeOpen) cleanUpNow();
}
int lockAfterACleanUp(int fd, int operation) {
  struct stat st {};
  if (!cleanUpDir.empty() && cleanUpAt != Moment::BeforeOpen && !(operation & LOCK_NB) && ::fstat(fd, &st) == 0 &&
      S_ISDIR(st.st_mode) == (cleanUpAt == Moment::BeforeFolderLock))
    cleanUpNow();
  return ::flock(fd, operation);
}

TEST(PassFolder, MadeAgainWhenACleanUpTakesItBeforeItsLock) {
  for (Moment at : {Moment::BeforeOpen, Moment::BeforeFolderLock, Moment::BeforeFileLock}) {
    SCOPED_TRACE(at == Moment::BeforeOpen         ? "before it is opened"
                 : at == Moment::BeforeFolderLock ? "before the folder's lock"
                                                  : "before the lock file's lock");
    test::TempDir dir;
    test::ScopedFolderLock lock(&lockAfterACleanUp);
    setFolderMadeHookForTests(&cleanUpWhenMade);
    cleanUpDir = dir.path();
    cleanUpAt = at;
    auto running = PassFolder::make(dir.path());
    setFolderMadeHookForTests(nullptr);
    ASSERT_TRUE(running.ok()) << running.error().message();
    EXPECT_TRUE(cleanUpDir.empty());  // the clean-up ran
    EXPECT_FALSE((*running)->lockError());
    const std::string held = (*running)->path();
    test::writeAll(held + "/y-0.jpg", "frame");
    removeLeftoverPassFolders(dir.path());
    EXPECT_TRUE(fs::exists(held + "/y-0.jpg"));
    int folders = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) folders += e.is_directory();
    EXPECT_EQ(folders, 1);
  }
}

}  // namespace
}  // namespace lk::connect
