/*
 * Tests ReleaseTables: labels of "DATE-BUILD" versions, channels by build number, marketing
 * versions, parsing of the release log and the public version table, and rows added with Learn.
 */
#include "ver/release_tables.h"

#include <gtest/gtest.h>

namespace lk::ver {
namespace {

struct LabelCase {
  const char* version;
  const char* label;
};

void expectLabels(const ReleaseTables& t, std::initializer_list<LabelCase> cases) {
  // The version is streamed into the failure message, so a failing row names its case.
  for (const auto& c : cases) EXPECT_EQ(t.Label(c.version), c.label) << c.version;
}

// Built-in tables: 368 is stable 1.0 and 367 is a beta. Builds below 202 have no public version
// and keep their raw string, and a version with no build number or an empty one is returned
// unchanged.
TEST(ReleaseTables, BuiltInLabels) {
  ReleaseTables t;
  expectLabels(t, {
                      {"2026.11.09-370", "1.0.1 (370) Alpha"},  // after 1.0, neither stable nor beta
                      {"2026.11.09-368", "1.0"},
                      {"2026.11.09-367", "1.0 (367) Beta"},
                      {"2026.11.09-300", "1.0 (300)"},  // before the first stable release
                      {"2026.11.09-202", "1.0 (202)"},
                      {"2026.11.09-201", "2026.11.09-201"},  // no public version before 202
                      {"2026.11.09-100", "2026.11.09-100"},
                      {"2026.11.09", "2026.11.09"},
                      {"", ""},
                  });
  EXPECT_EQ(t.Channel(368), "stable");
  EXPECT_EQ(t.Channel(367), "beta");
  EXPECT_EQ(t.Channel(369), "alpha");
  EXPECT_EQ(t.Channel(366), "");
  EXPECT_EQ(t.Marketing(100), "");
}

TEST(ReleaseTables, LearnedStableRowRaisesNextPatch) {
  ReleaseTables t;
  // A learned stable 1.0.1 at 369 moves the next patch for 370 from 1.0.1 to 1.0.2.
  t.Learn({{369, "1.0.1"}}, {});
  expectLabels(t, {
                      {"2026.11.09-370", "1.0.2 (370) Alpha"},
                      {"2026.11.09-369", "1.0.1"},
                      {"2026.11.09-368", "1.0"},
                  });
}

TEST(ReleaseTables, NewerTableRowWinsOverPatch) {
  // A public version row 1.1 at 371 overrides patch numbering from that build on.
  ReleaseTables t(kReleaseLog, "# public versions\n# VERSION FIRSTBUILD\n1.0 202\n1.1 371\n");
  EXPECT_EQ(t.Marketing(370), "1.0.1");
  EXPECT_EQ(t.Marketing(371), "1.1");
  EXPECT_EQ(t.Label("2026.12.01-372"), "1.1 (372) Alpha");
  // Once 1.1 is released, later builds are patches of it.
  t.Learn({{372, "1.1"}}, {});
  EXPECT_EQ(t.Marketing(373), "1.1.1");
}

TEST(ReleaseTables, TableLookupPicksGreatestFirstBuildFirstAmongEqual) {
  // No release log here. Blank, comment and malformed rows are skipped, and of 2.0 and 1.5, both
  // at 300, the first row wins.
  ReleaseTables t("", "2.0 300\n1.0 100\n1.5 300\n  \n# 9.9 1\nbad row here\n3.0 x\n");
  EXPECT_EQ(t.Marketing(99), "");
  EXPECT_EQ(t.Marketing(100), "1.0");
  EXPECT_EQ(t.Marketing(299), "1.0");
  EXPECT_EQ(t.Marketing(300), "2.0");
  // Without any stable release every build from the table on is an alpha.
  EXPECT_EQ(t.Channel(50), "alpha");
  EXPECT_EQ(t.Label("x-301"), "2.0 (301) Alpha");
}

TEST(ReleaseTables, ReleaseLogRows) {
  // Rows need a positive build and exactly two fields, and a trailing CR is stripped.
  // "14\tnot-checked" shows that a tab separates fields and that stable version text is not
  // validated here.
  ReleaseTables t("# comment\n#1 beta\n10 beta\n0 1.0\n-3 1.0\nabc 1.0\n11 1.0 extra\n12\r\n13 2.0\r\n14\tnot-checked\n",
                  kPublicVersions);
  ReleaseList r = t.Releases();
  EXPECT_EQ(r.stable, (StableMap{{13, "2.0"}, {14, "not-checked"}}));
  EXPECT_EQ(r.beta, (std::vector<std::int64_t>{10}));
}

TEST(ReleaseTables, LearnIgnoresInvalidRows) {
  ReleaseTables t;
  // Stable rows with malformed versions, builds 0 or below, or an empty version are ignored, as
  // are beta builds 0 and -1; 366 and 399 join the built-in 367, sorted.
  t.Learn({{400, "1.0.0.0.0.0.0.0.0"}, {401, "1.x"}, {0, "1.2"}, {-5, "1.2"}, {402, ""}, {403, "1.3"}}, {0, -1, 399, 366});
  t.Learn({{368, "1.0.0"}}, {});  // replaces the built-in version of 368
  ReleaseList r = t.Releases();
  EXPECT_EQ(r.stable, (StableMap{{368, "1.0.0"}, {403, "1.3"}}));
  EXPECT_EQ(r.beta, (std::vector<std::int64_t>{366, 367, 399}));
  EXPECT_EQ(t.Label("2026.11.09-368"), "1.0.0");
  EXPECT_EQ(t.Label("2026.11.09-366"), "1.0 (366) Beta");
  EXPECT_EQ(t.Channel(399), "beta");
}

TEST(ReleaseTables, ProcessTablesStartFromBuiltInRows) {
  // The free functions give the same results as a fresh ReleaseTables built from the built-in
  // rows.
  EXPECT_EQ(Label("2026.11.09-370"), "1.0.1 (370) Alpha");
  ReleaseList r = Releases();
  EXPECT_EQ(r.stable.at(368), "1.0");
  EXPECT_EQ(Channel(367), "beta");
}

}  // namespace
}  // namespace lk::ver
