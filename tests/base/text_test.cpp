/*
 * Tests the text helpers and the Error type: %q-style quoting, one-line escaping, compact
 * durations, case folding, trimming, and error wrapping with errno codes and marker identity.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace lk {
namespace {

using namespace std::chrono_literals;

TEST(Quote, LikePercentQ) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"a\xFF", R"("a\xff")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xC3\xA9\xE2\x98\xBA\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x98\xBA\xF0\x9F\x98\x80\""},
      {"\xC2\xA0", R"("\u00a0")"},             // no-break space
      {"\xC2\x85", R"("\u0085")"},             // C1 control
      {"\xE2\x80\x8B", R"("\u200b")"},         // format character
      {"\xEE\x80\x80", R"("\ue000")"},         // private use
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"}, // unassigned
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// Line breaks, controls, DEL, NEL and the Unicode line and paragraph separators are escaped.
// Invalid bytes and backslashes are left as they are, so the output cannot always be reversed.
TEST(OneLine, LineBreaksAndControlsEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"加入 Living Room", "加入 Living Room"},  // ordinary text unchanged
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("x\0y\x1b[2J\x7f", 8), "x\\x00y\\x1b[2J\\x7f"},
      {"p\u0085q\u2028r\u2029s", "p\\u0085q\\u2028r\\u2029s"},
      {"bad \xff\xc2 \xe2\x80", "bad \xff\xc2 \xe2\x80"},  // cut sequences stay as they are
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.out) << c.in;
}

// Below a second, the largest unit that fits is used with a fraction, and µs has its UTF-8 micro
// sign. From a minute up, hours and minutes are spelled out down to seconds, so 2h gives 2h0m0s.
// The int64 minimum formats without overflow.
TEST(FormatDuration, CompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {15ns, "15ns"},
      {800us, "800\xC2\xB5s"},
      {1001us, "1.001ms"},
      {1200us, "1.2ms"},
      {1500ms, "1.5s"},
      {312s, "5m12s"},
      {62345ms, "1m2.345s"},
      {2h, "2h0m0s"},
      {1h + 1s, "1h0m1s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

// equalFoldASCII folds only A to Z; equalFold folds Unicode case, yet an accented letter never
// matches its plain one. trimSpace drops Unicode white space but not invalid bytes.
TEST(TextHelpers, FoldingAndTrimming) {
  EXPECT_TRUE(equalFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalFoldASCII("a", "ab"));
  EXPECT_TRUE(equalFold("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
  EXPECT_TRUE(equalFold("\xCE\xA3", "\xCF\x82"));  // capital sigma and final sigma fold together
  EXPECT_FALSE(equalFold("a", "\xC3\xA1"));
  EXPECT_EQ(asciiLower("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_EQ(trimSpace(" \t\xC2\xA0x y\n\xC2\x85"), "x y");
  EXPECT_EQ(trimSpace("\xE3\x80\x80z\xE3\x80\x80"), "z");  // ideographic space
  EXPECT_EQ(trimSpace("\xFFz\xFF"), "\xFFz\xFF");
  EXPECT_TRUE(hasPrefix("/p2p-circuit", "/p2p"));
  EXPECT_TRUE(hasSuffix("peers.json", ".json"));
  EXPECT_FALSE(hasSuffix("json", "peers.json"));
}

// An Errno error reads as the operation, an optional path, then the system text. wrapf prefixes a
// message and keeps the cause, so errnoCode still finds EACCES two levels down. Markers match by
// identity through wrapping, and wrapping an empty Error still gives a failure.
TEST(Error, TextsCausesAndMarkers) {
  static const Error marker = Error::Marker("peer not found");
  Error os = Error::Errno(EACCES, "open", "/x/y");
  EXPECT_EQ(os.message(), "open /x/y: Permission denied");
  EXPECT_EQ(Error::Errno(ENOENT, "stat").message(), "stat: No such file or directory");

  Error wrapped = wrapf("load peers", wrapf("read", os));
  EXPECT_EQ(wrapped.message(), "load peers: read: open /x/y: Permission denied");
  EXPECT_EQ(wrapped.errnoCode(), EACCES);
  EXPECT_FALSE(wrapped.isNotExist());

  Error m = wrapf("dial", marker);
  EXPECT_TRUE(m.Is(marker));
  EXPECT_FALSE(m.Is(Error::Marker("peer not found")));  // same text, other identity
  EXPECT_FALSE(os.Is(marker));
  EXPECT_EQ(m.cause()->message(), "peer not found");

  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  EXPECT_TRUE(wrapf("x", none));  // wrapping nothing still reports a failure

  Result<int> r = Error::New("bad");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad");
  Result<int> v = 3;
  EXPECT_TRUE(v.error().ok());
}

}  // namespace
}  // namespace lk
