/*
 * Checks which language the shell picks for a locale, a few of its translated strings, and how
 * addresses under the app scheme become request targets and fragments.
 */
#include "shell/shell_text.h"

#include <gtest/gtest.h>

namespace lk::shell {
namespace {

// Only the language prefix decides: zh variants give Chinese and ja gives Japanese, while
// everything else, including "C" and an empty locale, falls back to English.
TEST(ShellText, LanguageOfTheUser) {
  EXPECT_EQ(langFor("zh_TW.UTF-8"), Lang::Chinese);
  EXPECT_EQ(langFor("zh_CN"), Lang::Chinese);
  EXPECT_EQ(langFor("ja_JP.UTF-8"), Lang::Japanese);
  EXPECT_EQ(langFor("fr_FR"), Lang::English);
  EXPECT_EQ(langFor("C"), Lang::English);
  EXPECT_EQ(langFor(""), Lang::English);
  EXPECT_STREQ(text(Lang::Chinese, Text::TrayQuit), "結束");
  EXPECT_STREQ(text(Lang::Japanese, Text::Cancel), "キャンセル");
  EXPECT_STREQ(text(Lang::English, Text::PanelButton), "Back up this folder");
}

TEST(ShellText, RequestTargetOfAPageAddress) {
  struct Case {
    const char* uri;
    const char* target;
  };
  const Case cases[] = {
      {"lkconnect://app/", "/"},
      {"lkconnect://app", "/"},
      {"lkconnect://app/api/list", "/api/list"},
      {"lkconnect://app/api/x%2Fy?a=1&b=%20", "/api/x%2Fy?a=1&b=%20"},  // stays percent-encoded
      {"lkconnect://app?q=1", "/?q=1"},
      {"lkconnect://app/#link=larkspan%3A%2F%2Fx", "/"},
      {"lkconnect://app/api/list?x#frag", "/api/list?x"},
  };
  for (const Case& c : cases) EXPECT_EQ(schemeTarget(c.uri), c.target) << c.uri;
  EXPECT_EQ(fragmentOf("lkconnect://app/#link=a"), "link=a");
  EXPECT_EQ(fragmentOf("lkconnect://app/"), "");
}

}  // namespace
}  // namespace lk::shell
