// Invite links, the link QR secret and the receiver of phone links.
#include "connect/link/links.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "connect/common/log.h"
#include "connect/common/log_repeats.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

TEST(FindLink, CutsAtTheFirstTerminator) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"larkspan://invite?i=1", "larkspan://invite?i=1"},
      {"join me: larkspan://invite?i=1&u=x please", "larkspan://invite?i=1&u=x"},
      {"a\tlarkspan://a\tb", "larkspan://a"},
      {"larkspan://a\rb", "larkspan://a"},
      {"larkspan://a\nb", "larkspan://a"},
      {"<a href=\"larkspan://a\">", "larkspan://a"},
      {"'larkspan://a'", "larkspan://a"},
      {"<larkspan://a>", "larkspan://a"},
      {"x larkspan://first larkspan://second", "larkspan://first"},
      {"https://example/ nothing here", ""},
      {"LARKSPAN://upper", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findLink(c.text), c.want) << c.text;
}

// nameFor builds a loopback host name: "lk-", eight lower-case hex digits of a hash of the peer
// string, then ".localhost"; an empty peer still gives a fixed name.
TEST(NameFor, LoopbackHostFromPeerHash) {
  EXPECT_EQ(nameFor(""), "lk-811c9dc5.localhost");
  EXPECT_EQ(nameFor("a"), "lk-e40c292c.localhost");
}

// Apostrophe, space, slash, '?', '#' and non-ASCII bytes are percent-encoded (é as its two UTF-8
// bytes), while & = + : @ $ ~ are left as they are.
TEST(PathEscape, SegmentRules) {
  EXPECT_EQ(pathEscape("Anna's MacBook/Pro"), "Anna%27s%20MacBook%2FPro");
  EXPECT_EQ(pathEscape("a&b=c+d:e@f$g~h"), "a&b=c+d:e@f$g~h");
  EXPECT_EQ(pathEscape("é?#"), "%C3%A9%3F%23");
}

// A secret is 20 characters of the lower-case base32 alphabet, lives exactly ten minutes from when
// current() made it, and is spent by one successful take().
TEST(LinkSecret, OneUseAndTenMinutes) {
  FakeClock clock;
  LinkSecret s(clock);
  std::string first = s.current();
  ASSERT_EQ(first.size(), 20u);
  for (char c : first) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << first;
  EXPECT_EQ(s.current(), first);  // not renewed while valid

  EXPECT_FALSE(s.take(""));
  // Only the whole secret is accepted; an empty string or a 19-character prefix fails without
  // spending it.
  EXPECT_FALSE(s.take(first.substr(0, 19)));
  EXPECT_TRUE(s.take(first));
  EXPECT_FALSE(s.take(first));  // used once

  std::string second = s.current();
  EXPECT_NE(second, first);
  // Ten minutes after it was made, take() already refuses it and current() makes a new one.
  clock.advance(std::chrono::minutes(10));
  EXPECT_FALSE(s.take(second));  // expired
  std::string third = s.current();
  EXPECT_NE(third, second);
  // The third secret, made at minute 10, is still returned at minute 19 and replaced at minute 20.
  clock.advance(std::chrono::minutes(9));
  EXPECT_EQ(s.current(), third);  // asking again does not extend it
  clock.advance(std::chrono::minutes(1));
  EXPECT_NE(s.current(), third);
}

TEST(LinkReceiver, WrongSecretIsBadLink) {
  FakeClock clock;
  LinkSecret s(clock);
  std::vector<std::string> joined;
  int shows = 0;
  AppLinkReceiver r(
      s,
      [&](const std::string& link) {
        joined.push_back(link);
        return std::string("needInvite");
      },
      [&] { ++shows; });
  // A wrong secret gives "badLink" without calling the join function; a right one is spent, its
  // link goes to join, and join's answer is returned.
  EXPECT_EQ(r.Receive("", "larkspan://invite?i=1&u=http://127.0.0.1:1"), "badLink");
  std::string k = s.current();
  // A right secret: the join's own word, and no window.
  EXPECT_EQ(r.Receive(k, "larkspan://link?c=x"), "needInvite");
  EXPECT_EQ(joined, std::vector<std::string>{"larkspan://link?c=x"});
  // The window function is not called when join answers "needInvite".
  EXPECT_EQ(shows, 0);
  EXPECT_EQ(r.Receive(k, "larkspan://invite?i=1&u=http://127.0.0.1:1"), "badLink");  // already used
}

TEST(LinkReceiver, WrongSecretsInALoopLeaveTheLogSmall) {
  test::TempDir dir;
  std::string path = dir.file("connect.log");
  ASSERT_TRUE(logOpen(path));
  FakeClock clock;
  LinkSecret s(clock);
  int shows = 0;
  AppLinkReceiver r(s, [](const std::string&) { return std::string(); }, [&] { ++shows; });
  // Each try uses a wrong 20-character secret, so none spends the real one.
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(r.Receive("aaaaaaaaaaaaaaaaaaaa", "larkspan://link?c=x"), "badLink");
  // Repeats of the same refusal are folded, so 20000 of them stay under 100 bytes of log.
  EXPECT_LT(test::readAll(path).size(), 100u);
  // The phone's real secret still joins, and the count comes before its line.
  EXPECT_EQ(r.Receive(s.current(), "larkspan://link?c=x"), "");
  // Here join answers an empty string, and the window function runs once.
  EXPECT_EQ(shows, 1);
  logClose();
  std::string log = test::readAll(path);
  // The refusals after the first appear as a single summary of 19999 repeats, placed before the
  // join's line.
  std::size_t count = log.find(" " + repeatSummary(19999) + "\n");
  EXPECT_NE(count, std::string::npos) << log;
  EXPECT_LT(count, log.find(" 手機掃 QR：收到邀請，加入中\n")) << log;
  EXPECT_LT(log.size(), 200u) << log;
}

}  // namespace
}  // namespace lk::connect
