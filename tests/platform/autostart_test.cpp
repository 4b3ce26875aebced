/*
 * Tests the desktop autostart entry: how an executable path becomes the entry's Exec line, where
 * the entry file goes (XDG_CONFIG_HOME, else HOME/.config), and that writing and removing it leave
 * exactly one owner-only file. The write and remove calls return a value that is false on success.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace lk::platform {
namespace {

TEST(Autostart, ExecQuotesThePath) {
  struct Case {
    const char* exe;
    const char* exec;  // as written in the file
  };
  // The third case shows both escape levels: "$", "`" and a quote each get a backslash, which is
  // then doubled ("$" becomes "\\$"), a lone backslash becomes four, and "%" becomes "%%".
  const Case cases[] = {
      {"/opt/Larkspan/LarkspanConnect", R"("/opt/Larkspan/LarkspanConnect" --background)"},
      {"/home/a b/Lark 應用/LarkspanConnect", R"("/home/a b/Lark 應用/LarkspanConnect" --background)"},
      {"/x/$HOME/`id`/\"q\"/100%/a\\b", R"("/x/\\$HOME/\\`id\\`/\\"q\\"/100%%/a\\\\b" --background)"},
  };
  for (const Case& c : cases) {
    auto got = autostartExec(c.exe);
    ASSERT_TRUE(got) << c.exe;
    EXPECT_EQ(*got, c.exec) << c.exe;
  }
  // Relative paths and paths holding a newline get no Exec line at all.
  EXPECT_FALSE(autostartExec("relative/LarkspanConnect"));
  EXPECT_FALSE(autostartExec("/a\nb"));
}

TEST(Autostart, WriteThenRemove) {
  test::TempDir dir;
  const char* oldHome = std::getenv("HOME");
  // HOME is copied, because a later setenv may invalidate the pointer getenv returned.
  const std::string savedHome = oldHome ? oldHome : "";
  // The space checks that the folder path is used as written.
  std::string cfg = dir.path() + "/con fig";
  ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  const std::string file = cfg + "/autostart/larkspan-connect.desktop";
  EXPECT_EQ(autostartEntryPath(), file);

  ASSERT_FALSE(writeAutostartEntry("/opt/Lark Span/LarkspanConnect"));
  std::string text = test::readAll(file);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Lark Span/LarkspanConnect\" --background\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Writing again replaces the entry; nothing else is left in the folder, not
  // even the copy of a write that never finished.
  test::writeAll(cfg + "/autostart/.larkspan-connect.desktop-123.tmp", "old");
  ASSERT_FALSE(writeAutostartEntry("/usr/bin/LarkspanConnect"));
  EXPECT_NE(test::readAll(file).find("Exec=\"/usr/bin/LarkspanConnect\" --background\n"), std::string::npos);
  // A count of 1 shows the leftover ".tmp" copy was removed along with the old entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cfg + "/autostart"), {}), 1);

  EXPECT_FALSE(removeAutostartEntry());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(removeAutostartEntry());  // missing counts as removed
  EXPECT_TRUE(writeAutostartEntry("not/absolute"));

  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(autostartEntryPath(), dir.path() + "/.config/autostart/larkspan-connect.desktop");
  // Only HOME is restored; XDG_CONFIG_HOME stays unset.
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace lk::platform
