// The sleep inhibitor's count, and the desktop Trash on a private data home.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/keep_awake.h"
#include "platform/trash.h"
#include "support/temp_dir.h"

namespace lk::platform {
namespace {

TEST(SleepInhibitor, OnlyTheOuterBeginAndEndCount) {
  SleepInhibitor s;
  s.end();  // an end at 0 does nothing
  EXPECT_EQ(s.count(), 0);
  s.begin();
  bool held = s.held();  // true only where logind answers
  s.begin();
  s.end();
  EXPECT_EQ(s.count(), 1);
  EXPECT_EQ(s.held(), held);
  s.end();
  EXPECT_EQ(s.count(), 0);
  EXPECT_FALSE(s.held());
}

// GLib reads the data home once per process, so each case runs in a child.
int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Trash, MovesIntoTheTrashAndNeverDeletes) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  const std::string file = dir.path() + "/photo 照片.jpg";
  test::writeAll(file, "jpeg");
  int rc = inChild([&] {
    ::setenv("XDG_DATA_HOME", (dir.path() + "/share").c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    if (moveToTrash(file)) return 1;
    if (!moveToTrash(dir.path() + "/missing.jpg")) return 2;  // a failure says so
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(test::readAll(dir.path() + "/share/Trash/files/photo 照片.jpg"), "jpeg");
  EXPECT_TRUE(fs::exists(dir.path() + "/share/Trash/info/photo 照片.jpg.trashinfo"));
}

}  // namespace
}  // namespace lk::platform
