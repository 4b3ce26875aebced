/*
 * Unit tests for the version-text helpers validVersion, majorMinor, bumpPatch, verLess and Build.
 * Each test runs a table of inputs through one helper and streams the input into any failure
 * message, so a failing row names itself.
 */
#include "ver/version_text.h"

#include <gtest/gtest.h>

namespace lk::ver {
namespace {

// The rows pin down the 16-character limit and show that empty parts, stray characters and
// surrounding spaces are rejected.
TEST(VersionText, ValidVersion) {
  struct Case {
    const char* v;
    bool valid;
  } cases[] = {
      {"1", true},
      {"1.0", true},
      {"1.0.1", true},
      {"+1.-2.03", true},               // a sign per part is accepted
      {"1.0.0.0.0.0.0.0", true},        // 15 characters
      {"1.0.0.0.0.0.0.10", true},       // 16 characters
      {"1.0.0.0.0.0.0.0.0", false},     // 17 characters
      {"", false},
      {"1.x", false},
      {"1..0", false},
      {"1.", false},
      {".1", false},
      {"+", false},
      {"1.0 ", false},
      {"v1.0", false},
      {"9999999999999999", true},       // 16 digits fit 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(validVersion(c.v), c.valid) << c.v;
}

TEST(VersionText, MajorMinorBumpPatchVerLess) {
  EXPECT_EQ(majorMinor("1.2.3.4"), "1.2");
  EXPECT_EQ(majorMinor("1.2"), "1.2");
  EXPECT_EQ(majorMinor("7"), "7");

  struct Bump {
    const char* in;
    const char* out;
  } bumps[] = {
      {"1.0", "1.0.1"}, {"1.0.1", "1.0.2"}, {"2", "2.0.1"}, {"1.2.3.4", "1.2.4"}, {"1.2.x", "1.2.1"}, {"1.0.09", "1.0.10"},
  };
  // These rows expect the major.minor prefix to be kept, extra parts dropped, and a non-numeric
  // patch read as zero.
  for (const auto& b : bumps) EXPECT_EQ(bumpPatch(b.in), b.out) << b.in;

  // The rows expect a numeric comparison part by part, so 1.9 sorts before 1.10. Missing parts
  // count as zero, and so does a non-numeric part like x.
  struct Less {
    const char* a;
    const char* b;
    bool less;
  } lesses[] = {
      {"1.0", "1.1", true},   {"1.1", "1.0", false}, {"1.0", "1.0", false},  {"1.0", "1.0.0", false},
      {"1.0", "1.0.1", true}, {"1.9", "1.10", true},  {"1.x", "1.0", false}, {"1.x", "1.1", true},
      {"2", "10", true},
  };
  for (const auto& l : lesses) EXPECT_EQ(verLess(l.a, l.b), l.less) << l.a << " < " << l.b;
}

// The rows expect the number after the last dash, with surrounding whitespace allowed. No dash, an
// empty or non-numeric tail, inner spaces, or a value too large for 64 bits all give 0.
TEST(VersionText, Build) {
  struct Case {
    const char* v;
    std::int64_t build;
  } cases[] = {
      {"2026.11.09-370", 370},
      {"2026.11.09-370 ", 370},
      {"2026.11.09- 42\n", 42},
      {"a-b-7", 7},
      {"2026.11.09", 0},
      {"", 0},
      {"2026.11.09-", 0},
      {"2026.11.09-abc", 0},
      {"2026.11.09-3 7", 0},
      {"x-99999999999999999999", 0},  // does not fit
  };
  for (const auto& c : cases) EXPECT_EQ(Build(c.v), c.build) << c.v;
}

}  // namespace
}  // namespace lk::ver
