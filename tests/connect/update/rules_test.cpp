// The pure rules of updates: version order, release versions, the choice of a
// package, the base address, signatures, list decoding and "channel.json".
#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "connect/update/channel.h"
#include "connect/update/choice.h"
#include "connect/update/fixture.h"
#include "connect/update/list.h"
#include "connect/update/version.h"
#include "support/temp_dir.h"

namespace lk::connect {
namespace {

// verCmp cuts at the last dash: lines compare as bytes, and only equal lines compare builds as
// numbers. A build that is missing, not a number or too large counts as 0. E.g. 2026.11.09-5 vs
// 2026.11.1-1 differ after "2026.11.", where 0 is below 1, so the result is -1 whatever the
// builds.
TEST(UpdateRules, VerCmp) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2026.11.09-370", "2026.11.09-369", 1},
      {"2026.11.09-370", "2026.11.10-1", -1},
      {"2026.11.09-99", "2026.11.09-100", -1},  // builds compare as numbers
      {"2026.11.09-370", "2026.11.09-370", 0},
      {"2026.11.09", "2026.11.09-0", 0},        // no "-": the whole text is the line, build 0
      {"2026.11.09-5", "2026.11.1-1", -1},      // different lines: byte order, whatever the builds
      {"1.0", "1.0", 0},                        // no "-": build 0 on both sides
      {"a-x", "a-0", 0},                        // a build that is not a number counts as 0
      {"a-b-3", "a-b-12", -1},                  // cut at the last "-"
      {"2026.11.09-99999999999999999999", "2026.11.09-1", -1},  // too large: 0
  };
  for (const Case& c : cases) {
    int got = verCmp(c.a, c.b);
    // Only the sign counts, and each pair is checked both ways, so the order must flip when the
    // arguments swap.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    int back = verCmp(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
}

// Four digits, two, two, a dash and one or more digits, with nothing around them; the build's
// length is unbounded.
TEST(UpdateRules, ReleasePattern) {
  for (const char* v : {"2026.11.09-370", "0000.00.00-0", "2026.11.09-12345678901234567890"})
    EXPECT_TRUE(releasePattern(v)) << v;
  for (const char* v : {"", "2026.11.09", "2026.11.09-", "2026.1.09-3", "2026.11.09-3a", "dev", "2026.11.09-3\n",
                        " 2026.11.09-3", "2026-11-09-3", "20261.11.09-3", "2026.11.09--3", "2026.11.09-+3"})
    EXPECT_FALSE(releasePattern(v)) << v;
}

TEST(UpdateRules, BaseAndAddresses) {
  // Trailing slashes are dropped, and the default is used when nothing is left.
  EXPECT_EQ(updBase("http://h/x///", "https://b/larkspan"), "http://h/x");
  EXPECT_EQ(updBase("", "https://b/larkspan"), "https://b/larkspan");
  EXPECT_EQ(updBase("///", "https://b/larkspan"), "https://b/larkspan");
  EXPECT_EQ(listURL("http://h", ""), "http://h/download/metadata.json");
  EXPECT_EQ(listURL("http://h", "beta/"), "http://h/download/beta/metadata.json");
}

// Only version, URL and platform are set; the default platform is the one the rules accept.
pkgInfo pkg(std::string version, std::string url, std::string platform = "app:connect-linux-x64") {
  pkgInfo p;
  p.Version = std::move(version);
  p.URL = std::move(url);
  p.Platform = std::move(platform);
  return p;
}

TEST(UpdateRules, CandidateChoice) {
  // A candidate needs this exact platform, a release version newer than 2026.11.09-370, and a URL
  // under the base plus /apps/ with the slash; the greatest version wins.
  const ChoiceRules rules{"app:connect-linux-x64", "http://h/l", "2026.11.09-370"};
  const std::string apps = "http://h/l/apps/";
  struct Case {
    const char* name;
    std::vector<pkgInfo> entries;
    std::string want;  // version, or "" for none
  } cases[] = {
      {"newer build", {pkg("2026.11.09-371", apps + "a.zip")}, "2026.11.09-371"},
      {"same version", {pkg("2026.11.09-370", apps + "a.zip")}, ""},
      {"older", {pkg("2026.11.08-900", apps + "a.zip")}, ""},
      {"greatest wins",
       {pkg("2026.11.09-371", apps + "a"), pkg("2026.11.10-1", apps + "b"), pkg("2026.11.09-999", apps + "c")},
       "2026.11.10-1"},
      {"other platform", {pkg("2026.11.10-1", apps + "a", "app:connect-mac")}, ""},
      {"release rows only", {pkg("2026.11.10-1", apps + "a", "release:stable")}, ""},
      {"url outside apps", {pkg("2026.11.10-1", "http://h/l/other/a.zip")}, ""},
      {"url on another host", {pkg("2026.11.10-1", "http://evil/l/apps/a.zip")}, ""},
      {"base without the slash", {pkg("2026.11.10-1", "http://h/l/appsx/a.zip")}, ""},
      {"not a release version", {pkg("2026.11.10-1b", apps + "a")}, ""},
  };
  for (const Case& c : cases) {
    auto got = chooseUpdate(c.entries, rules);
    EXPECT_EQ(got ? got->Version : "", c.want) << c.name;
  }
  // The first of equal versions.
  auto first = chooseUpdate({pkg("2026.11.09-371", apps + "first"), pkg("2026.11.09-371", apps + "second")}, rules);
  // Among equal greatest versions the earlier entry is chosen.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->URL, apps + "first");
}

TEST(UpdateRules, SignatureChecks) {
  test::TestKey key, other;
  const std::string list = R"([{"version":"2026.11.09-371"}])";
  const std::string good = key.sign(list);
  std::string flipped = list;
  // This turns the v of version into w and keeps the length, so only the signature can catch the
  // change.
  flipped[3] ^= 1;
  // Surrounding whitespace is allowed but padding is required; every failure gives the same
  // badSig.
  struct Case {
    const char* name;
    std::string list, sig;
    bool ok;
  } cases[] = {
      {"good", list, good, true},
      {"with blanks and line ends around it", list, " \r\n" + good + "\n\n", true},
      {"bad Base64", list, "!!" + good.substr(2), false},
      {"unpadded Base64", list, good.substr(0, good.find('=')), false},
      {"wrong key", list, other.sign(list), false},
      {"one byte of the list changed", flipped, good, false},
      {"signature of 63 bytes", list, base64StdEncode(std::string(63, 'a')), false},
      {"empty", list, "", false},
  };
  for (const Case& c : cases) {
    Error e = verifyListSig(c.list, c.sig, key.publicB64());
    if (c.ok) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
    } else {
      EXPECT_EQ(e.message(), "badSig") << c.name;
    }
  }
  // An unreadable public key also gives badSig.
  EXPECT_EQ(verifyListSig(list, good, "not a key").message(), "badSig");
}

TEST(UpdateRules, ListDecoding) {
  // Member names match in any case and unknown members are skipped; null still counts as an entry,
  // so there are three.
  auto ok = decodeList(R"([{"Version":"2026.11.09-371","platform":"app:connect-linux-x64","url":"u",
    "sha256":"ab","size":1000,"extra":1},{"platform":"release:stable","releases":[{"b":369,"v":"1.0.1"},{"b":5}]},null])");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].Version, "2026.11.09-371");  // member names match without regard to case
  EXPECT_EQ((*ok)[0].Size, 1000);
  ASSERT_EQ((*ok)[1].Releases.size(), 2u);
  EXPECT_EQ((*ok)[1].Releases[0].v, "1.0.1");
  EXPECT_EQ((*ok)[1].Releases[1].b, 5);
  // A non-array, a member of the wrong type, or trailing text gives badList.
  for (const char* bad : {"{}", "null", "[1]", R"([{"size":"big"}])", R"([{"releases":{}}])",
                          R"([{"releases":[{"b":"x"}]}])", "[", "[] x", "\"[]\""})
    EXPECT_EQ(decodeList(bad).error().message(), "badList") << bad;
  EXPECT_TRUE(decodeList("[]"));
}

TEST(UpdateRules, ChannelStartRemovesCopiesOfUnfinishedWrites) {
  test::TempDir dir;
  const std::string path = dir.file("channel.json");
  test::writeAll(path, R"({"beta":true})");
  // chanInit removes a leftover temporary copy beside channel.json while the real file still
  // loads.
  test::writeAll(dir.file(".channel.json-4711.tmp"), "{}");
  ver::ReleaseTables tables;
  ChannelFile chan(path, tables);
  chan.chanInit();
  EXPECT_FALSE(std::filesystem::exists(dir.file(".channel.json-4711.tmp")));
  EXPECT_TRUE(chan.chanLoad().Beta);
}

// Only members that differ from the defaults are written, and stable keys sort as text, so "1000"
// precedes "368"; decoding gives the prefs back.
TEST(UpdateRules, ChannelFileLayout) {
  struct Case {
    chanPrefs prefs;
    const char* want;
  } cases[] = {
      {{}, "{}"},
      {{true, {}, {}}, R"({"beta":true})"},
      {{false, {{368, "1.0"}, {1000, "2.0"}, {369, "1.0.1"}}, {367, 371}},
       R"({"stable":{"1000":"2.0","368":"1.0","369":"1.0.1"},"betaBuilds":[367,371]})"},
  };
  for (const Case& c : cases) {
    std::string text = encodeChan(c.prefs);
    EXPECT_EQ(text, c.want);
    chanPrefs back = decodeChan(text);
    EXPECT_EQ(back.Beta, c.prefs.Beta);
    EXPECT_EQ(back.Stable, c.prefs.Stable);
    EXPECT_EQ(back.BetaB, c.prefs.BetaB);
  }
  // A member that does not decode stays empty; the others are kept.
  chanPrefs mixed = decodeChan(R"({"beta":"yes","stable":{"x":"1.0"},"betaBuilds":[367]})");
  // beta given as a string reads as false, stable with the key "x" reads as empty, and text that
  // is not JSON gives the defaults.
  EXPECT_FALSE(mixed.Beta);
  EXPECT_TRUE(mixed.Stable.empty());
  EXPECT_EQ(mixed.BetaB, std::vector<std::int64_t>{367});
  EXPECT_FALSE(decodeChan("not json").Beta);
}

}  // namespace
}  // namespace lk::connect
