// The page answer buffer across the shell boundary, and the headless shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "shell/headless_shell.h"
#include "shell/shell.h"

namespace lk::shell {
namespace {

// splitAnswer takes the status, content type and body from around the first two newlines. An
// unreadable or zero status becomes 200, an empty type becomes text/plain, and with no second
// newline the body is empty.
TEST(AnswerBuffer, SplitRules) {
  struct Case {
    std::string buf;
    int status;
    std::string type, body;
  } cases[] = {
      {"200\napplication/json\n{}\n", 200, "application/json", "{}\n"},
      {"404\ntext/plain; charset=utf-8\n404 page not found\n", 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"403\n\nforbidden", 403, "text/plain", "forbidden"},
      {"500\ntext/html", 500, "text/html", ""},          // no second newline: no body
      {"x\ntext/html\nb", 200, "text/html", "b"},       // unreadable status
      {"0\na\nb", 200, "a", "b"},
      {"", 200, "text/plain", ""},
      {std::string("200\nimage/png\n\0\n\xff", 17), 200, "image/png", std::string("\0\n\xff", 3)},
  };
  for (const auto& c : cases) {
    Answer a = splitAnswer(c.buf);
    EXPECT_EQ(a.status, c.status) << c.buf;
    EXPECT_EQ(a.contentType, c.type) << c.buf;
    EXPECT_EQ(a.body, c.body) << c.buf;
  }
  std::string body("a\0b\n", 4);
  // packAnswer and splitAnswer round-trip a body holding a NUL and a trailing newline.
  Answer back = splitAnswer(packAnswer(201, "x/y", body));
  EXPECT_EQ(back.status, 201);
  EXPECT_EQ(back.contentType, "x/y");
  EXPECT_EQ(back.body, body);
}

TEST(HeadlessShell, NoPickerAndCountedActivity) {
  HeadlessShell s;
  EXPECT_FALSE(s.hasFolderPicker());
  EXPECT_FALSE(s.lkPickFolder());
  EXPECT_EQ(s.lkLaunchState(), 1);
  s.lkActivity(true);
  s.lkActivity(true);
  s.lkActivity(false);
  // Two starts and one end leave one activity open.
  EXPECT_EQ(s.activityCount(), 1);
  s.lkActivity(false);
  s.lkActivity(false);  // an end at zero does nothing
  EXPECT_EQ(s.activityCount(), 0);
  // Every call is counted, and only the last address is kept.
  s.lkShowWindow("lkconnect://app/#a");
  s.lkShowWindow("lkconnect://app/");
  EXPECT_EQ(s.lastShown(), "lkconnect://app/");
  EXPECT_EQ(s.shownCount(), 2);
}

TEST(HeadlessShell, ReportsEachShowingOnOneLine) {
  std::FILE* capture = std::tmpfile();
  ASSERT_TRUE(capture);
  std::fflush(stderr);
  // stderr is saved and pointed at a temporary file so the shell's output can be read back, then
  // restored.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture), STDERR_FILENO);
  HeadlessShell s;
  s.lkShowWindow("lkconnect://app/#a\r\nshow https://forged.example/");
  s.lkShowWindow("lkconnect://app/#%0A\t\x01");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(capture);
  std::string got(4096, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), capture));
  std::fclose(capture);
  // Carriage returns, newlines, tabs and other control bytes print as escapes, so each call makes
  // exactly one line and embedded text cannot start a second show line.
  EXPECT_EQ(got,
            "show lkconnect://app/#a\\r\\nshow https://forged.example/\n"
            "show lkconnect://app/#%0A\\t\\x01\n");
  EXPECT_EQ(s.lastShown(), "lkconnect://app/#%0A\t\x01");  // kept as asked
}

}  // namespace
}  // namespace lk::shell
