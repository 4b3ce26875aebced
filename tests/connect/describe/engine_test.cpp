// Engine choice, extensions and the describer's availability check.
#include <gtest/gtest.h>

#include "connect/describe/fixture.h"

namespace lk::connect {
namespace {

using namespace std::chrono_literals;

TEST(AiExtensions, PhotosAndVideosByTheLastSegmentsLastDot) {
  struct Case {
    const char* path;
    bool photo, video;
  } cases[] = {
      {"Photos/IMG_1.JPG", true, false}, {"a/b.MOV", false, true},   {"x/backup.tar.mov", false, true},
      {"trip.jpg/notes", false, false},  {"noext", false, false},     {"a/.heic", true, false},
      {"a/b.rw2", true, false},          {"clip.3gp", false, true},   {"doc.pdf", false, false},
      {"a.jpeg.txt", false, false},
  };
  // The extension comes from the last dot of the last path segment. So "trip.jpg/notes" has none,
  // "a.jpeg.txt" is not a photo, and "a/.heic" counts as a photo. Upper-case extensions such as
  // JPG and MOV still match.
  for (const auto& c : cases) {
    std::string ext = fileExt(c.path);
    EXPECT_EQ(isPhotoExt(ext), c.photo) << c.path;
    EXPECT_EQ(isVideoExt(ext), c.video) << c.path;
  }
}

TEST_F(AiTest, EngineWordSelectsExactly) {
  // The describer path points at a missing file, so the apple engine reports noTool.
  env.set("LARKSPAN_DESCRIBE", dir.file("missing"));
  struct Case {
    std::optional<std::string> value;
    std::string by, label;
    bool ok;
    std::string why;
  } cases[] = {
      {std::nullopt, "mac:apple-fm", "Apple Intelligence", false, ""},
      {"", "mac:apple-fm", "Apple Intelligence", false, ""},
      {"llama", "windows:qwen3-vl-4b", "Qwen3-VL-4B", true, ""},
      {"Llama", "mac:apple-fm", "Apple Intelligence", false, "noTool"},
      {"llama ", "mac:apple-fm", "Apple Intelligence", false, "noTool"},
      {"apple", "mac:apple-fm", "Apple Intelligence", false, "noTool"},
  };
  for (const auto& c : cases) {
    // Availability is cached, so each case clears it before changing the engine variable.
    aiAvailResetForTests();
    if (c.value) env.set("LARKSPAN_AI_ENGINE", *c.value);
    else env.unset("LARKSPAN_AI_ENGINE");
    EXPECT_EQ(aiBy(), c.by) << c.value.value_or("<unset>");
    EXPECT_EQ(aiModelLabel(), c.label);
    AiAvail a = aiAvail();
    EXPECT_EQ(a.ok, c.ok) << c.value.value_or("<unset>");
    EXPECT_EQ(a.why, c.why) << c.value.value_or("<unset>");
  }
  // The model in use names the llama identity; no file is needed for availability.
  env.set("LARKSPAN_AI_ENGINE", "llama");
  // The model variable picks which llama identity and label are reported.
  env.set("LARKSPAN_LLAMA_MODEL", "8b");
  EXPECT_EQ(aiBy(), "windows:qwen3-vl-8b");
  EXPECT_EQ(aiModelLabel(), "Qwen3-VL-8B");
}

TEST_F(AiTest, StatusAnswersMapToReasons) {
  useFakeDescriber();
  env.set("LARKSPAN_AI_ENGINE", "apple");
  struct Case {
    std::string status, exit;
    bool hang;
    bool ok;
    std::string why;
  } cases[] = {
      {R"({"ok":true})", "0", false, true, ""},
      {R"({"ok":false,"why":"noVision"})", "0", false, false, "noVision"},
      {R"({"ok":false,"why":"appleIntelligenceNotEnabled"})", "0", false, false, "aiOff"},
      {R"({"ok":false,"why":"modelNotReady deviceNotEligible"})", "0", false, false, "notReady"},
      {R"({"ok":false,"why":"deviceNotEligible"})", "0", false, false, "notEligible"},
      {"not json", "0", false, false, ""},
      {R"({"ok":true})", "3", false, false, "oldMac"},
      {"", "0", true, false, "oldMac"},  // never answers: killed at the limit
  };
  for (const auto& c : cases) {
    aiAvailResetForTests();
    env.set("LKFAKE_STATUS", c.status);
    env.set("LKFAKE_STATUS_EXIT", c.exit);
    env.set("LKFAKE_STATUS_HANG", c.hang ? "1" : "0");
    auto start = std::chrono::steady_clock::now();
    AiAvail a = aiAvail();
    EXPECT_EQ(a.ok, c.ok) << c.status;
    EXPECT_EQ(a.why, c.why) << c.status;
    // Even the hanging check must finish within 5 s, because the status run is killed at its
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST_F(AiTest, EveryOutcomeIsReusedForTenMinutes) {
  FakeClock clock;
  // A fake clock drives the cache's expiry, so the test can step time instead of sleeping.
  setAiClock(&clock);
  env.set("LARKSPAN_AI_ENGINE", "apple");
  env.set("LARKSPAN_DESCRIBE", dir.file("lkdescribe"));
  EXPECT_EQ(aiAvail().why, "noTool");
  // Installed afterwards: seen only when the cached answer has expired.
  ASSERT_EQ(::symlink(test::helperPath("fakedescribe").c_str(), dir.file("lkdescribe").c_str()), 0);
  env.set("LKFAKE_LOG", dir.file("describer.log"));
  // At 599 s the cached noTool is still returned, even though the program now exists. At 600 s the
  // check runs again.
  clock.advance(599s);
  EXPECT_EQ(aiAvail().why, "noTool");
  clock.advance(1s);
  AiAvail a = aiAvail();
  EXPECT_TRUE(a.ok);
  clock.advance(300s);
  EXPECT_TRUE(aiAvail().ok);
  // The log holds a single --status line, so the answer found at 600 s was reused 300 s later
  // without running the describer again.
  EXPECT_EQ(test::readAll(dir.file("describer.log")), "--status\n");  // one run for both calls
}

}  // namespace
}  // namespace lk::connect
