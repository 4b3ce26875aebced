// The queue pass's temporary folder: made and locked by the pass, removed on
// its way out; the start-up clean-up removes only the folders no pass holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "connect/describe/pass_folder.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

namespace fs = std::filesystem;

TEST(PassFolder, LeftoversGoAtStartUpButAFolderInUseStays) {
  test::TempDir dir;
  // Left by passes that ended with their process, frames and all.
  ASSERT_FALSE(mkdirAll(dir.file("aifill-old1/sub"), 0700));
  test::writeAll(dir.file("aifill-old1/x-0.jpg"), "frame");
  ASSERT_FALSE(mkdirAll(dir.file("aifill-old2"), 0700));
  // Not ours to remove: another name, and a link's target.
  ASSERT_FALSE(mkdirAll(dir.file("ai"), 0700));
  ASSERT_FALSE(mkdirAll(dir.file("elsewhere"), 0700));
  test::writeAll(dir.file("elsewhere/keep"), "k");
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("aifill-link"));

  auto running = PassFolder::make(dir.path());
  ASSERT_TRUE(running.ok()) << running.error().message();
  const std::string held = (*running)->path();
  EXPECT_EQ(fs::path(held).filename().string().rfind("aifill-", 0), 0u) << held;
  EXPECT_EQ(fs::status(held).permissions() & fs::perms::all, fs::perms::owner_all);
  test::writeAll(held + "/y-0.jpg", "frame");

  removeLeftoverPassFolders(dir.path());
  EXPECT_FALSE(fs::exists(dir.file("aifill-old1")));
  EXPECT_FALSE(fs::exists(dir.file("aifill-old2")));
  EXPECT_TRUE(fs::exists(held + "/y-0.jpg"));
  EXPECT_TRUE(fs::exists(dir.file("ai")));
  EXPECT_TRUE(fs::exists(dir.file("elsewhere/keep")));

  (*running)->remove();
  EXPECT_FALSE(fs::exists(held));
}

}  // namespace
}  // namespace lk::connect
