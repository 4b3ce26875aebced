// Document and picture descriptions with a scripted model: prompts, attached
// frames, the retry trees and the fallbacks.
#include <gtest/gtest.h>

#include "doubles.h"
#include "lkdescribe/describe.h"
#include "lkdescribe/lang_check.h"
#include "lkdescribe/prompts.h"

namespace lk::lkdescribe {
namespace {

using namespace lk::lkdescribe::test;
using Json = nlohmann::ordered_json;
using K = ModelError::Kind;

// kEnPhoto is the English request for a single still picture with no text hint, which several
// tests expect as the whole prompt.
const std::string kEnPhoto = "Write a description and search keywords for this photo.";

// ---- documents ----

TEST(DescribeText, PromptHoldsNameAndFirst1500Characters) {
  FakePlatform fp;
  auto p = fp.platform();
  std::string text;
  // The text alternates 'a' and the multi-byte '字', so an excerpt cut by bytes would not match one
  // cut by characters.
  for (int i = 0; i < 5000; ++i) text += (i % 2 ? "字" : "a");
  fp.model.answers = {record("An invoice.", {"invoice"})};
  Json r = describeText(p, text, "bill.pdf", "en-US");
  // Tags are the keywords joined by spaces.
  EXPECT_EQ(r, (Json{{"caption", "An invoice."}, {"tags", "invoice"}}));
  ASSERT_EQ(fp.model.calls.size(), 1u);
  const auto& c = fp.model.calls[0];
  EXPECT_EQ(c.instructions, docInstructions("en-US"));
  EXPECT_EQ(c.type, RecordType::DocCaption);
  EXPECT_TRUE(c.imageWidths.empty());
  std::string excerpt;
  // The expected excerpt is exactly the first 1500 characters of the same pattern.
  for (int i = 0; i < 1500; ++i) excerpt += (i % 2 ? "字" : "a");
  EXPECT_EQ(c.prompt, "File name: bill.pdf\nBeginning of the text:\n" + excerpt);

  // Short texts go whole and untrimmed; an empty name leaves the labels adjacent.
  fp.model.answers = {record("文件", {"文件"})};
  // zh-Hant switches the labels to Chinese. The short text goes in untrimmed, and the empty name
  // leaves the two labels on consecutive lines.
  describeText(p, "  short\n", "", "zh-Hant");
  EXPECT_EQ(fp.model.calls[1].prompt, "文件名稱：\n內容開頭：\n  short\n");
}

// Caption whitespace is trimmed, and keywords that differ only in case collapse ("receipt",
// "Receipt", "shop" gives "receipt shop"). An answer in the wrong language gets one retry, and two
// wrong answers give wrongLang. Errors pass their text through. The "guardrail: " prefix follows
// the text ("Unsafe", "GUARDRAIL"), not the error kind.
TEST(DescribeText, RetryTree) {
  struct Case {
    const char* name;
    std::string lang;
    std::vector<ModelAnswer> answers;
    Json want;
    size_t calls;
  } cases[] = {
      {"first answer right", "en-US", {record("  A receipt.\n", {"receipt", "Receipt", "shop"})},
       {{"caption", "A receipt."}, {"tags", "receipt shop"}}, 1},
      {"second answer right", "ja-JP",
       {record("一張收據", {"收據"}), record("レシートです", {"レシート"})},
       {{"caption", "レシートです"}, {"tags", "レシート"}}, 2},
      {"both wrong", "ja-JP", {record("一張收據", {"收據"}), record("收據", {"收據"})}, {{"err", "wrongLang"}}, 2},
      {"first fails", "en-US", {error("Network down")}, {{"err", "Network down"}}, 1},
      {"first refused", "en-US", {error("Unsafe content detected", K::GuardrailViolation)},
       {{"err", "guardrail: Unsafe content detected"}}, 1},
      {"guardrail kind alone is not singled out", "en-US", {error("refused", K::GuardrailViolation)},
       {{"err", "refused"}}, 1},
      {"second fails", "en-US", {record("收據", {}), error("GUARDRAIL hit")}, {{"err", "guardrail: GUARDRAIL hit"}},
       2},
  };
  for (auto& c : cases) {
    FakePlatform fp;
    auto p = fp.platform();
    fp.model.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(describeText(p, "text", "n", c.lang), c.want) << c.name;
    ASSERT_EQ(fp.model.calls.size(), c.calls) << c.name;
    if (c.calls == 2) {
      // The retry appends langNudge for the language to the first prompt and keeps the same
      // instructions.
      EXPECT_EQ(fp.model.calls[1].prompt, fp.model.calls[0].prompt + std::string(langNudge(c.lang))) << c.name;
      EXPECT_EQ(fp.model.calls[1].instructions, fp.model.calls[0].instructions);
    }
  }
}

// ---- pictures ----

TEST(Describe, NoFrameIsLoadErrorWithoutModelCall) {
  // Each describe here fails before any recognition or model call.
  FakePlatform fp;
  auto p = fp.platform();
  // An empty still path is still tried, at side 1024.
  EXPECT_EQ(describe(p, "", "en", false, {}), (Json{{"err", "load"}}));
  EXPECT_EQ(describe(p, "/x.mov", "en", true, {}), (Json{{"err", "load"}}));
  // Given frame paths are loaded at side 768, and when none of them load the result is err load.
  EXPECT_EQ(describe(p, "/x.jpg", "en", false, {"/a.jpg", "/b.jpg"}), (Json{{"err", "load"}}));
  EXPECT_TRUE(fp.model.calls.empty());
  EXPECT_TRUE(fp.vision.seenWidths.empty());
  ASSERT_EQ(fp.media.loads.size(), 3u);
  EXPECT_EQ(fp.media.loads[0], (std::pair<std::string, int>{"", 1024}));
  // Only the video path goes to videoFrames. Stills and frames go through loadImage.
  EXPECT_EQ(fp.media.loads[1], (std::pair<std::string, int>{"/a.jpg", 768}));
  EXPECT_EQ(fp.media.videoPaths, std::vector<std::string>{"/x.mov"});
}

// The "bad" frame drops out, so the prompt counts loaded frames only. Recognition runs on the
// frame at index count/2: with frames [1,3] that is 3, with [1,2,3] it is 2, and with [1,2,3,4] it
// is 3. With four frames only the first is attached, while the prompt still counts four. One
// loaded frame is described as a photo.
TEST(Describe, FramesChoiceAndAttachments) {
  struct Case {
    const char* name;
    std::vector<std::string> framePaths;  // "bad" does not load; "fN" is a picture of width N
    int recognitionWidth;
    std::vector<int> attached;
    std::string prompt;
  } cases[] = {
      {"three paths, one unreadable", {"f1", "bad", "f3"}, 3, {1, 3},
       "These are 2 frames, in time order, from a video. Describe what the video shows, where, and what is "
       "happening, and give search keywords."},
      {"four frames", {"f1", "f2", "f3", "f4"}, 3, {1},
       "These are 4 frames, in time order, from a video. Describe what the video shows, where, and what is "
       "happening, and give search keywords."},
      {"three frames", {"f1", "f2", "f3"}, 2, {1, 2, 3},
       "These are 3 frames, in time order, from a video. Describe what the video shows, where, and what is "
       "happening, and give search keywords."},
      {"one frame left is a photo", {"bad", "f2"}, 2, {2}, kEnPhoto},
  };
  for (auto& c : cases) {
    FakePlatform fp;
    auto p = fp.platform();
    for (int i = 1; i <= 4; ++i) fp.media.pictures["f" + std::to_string(i)] = tagged(i);
    fp.model.answers = {record("A dog.", {"dog"})};
    // `video` is not consulted when frames are given.
    Json r = describe(p, "/srv/x.mov", "en", true, c.framePaths);
    EXPECT_EQ(r, (Json{{"caption", "A dog."}, {"tags", "dog"}})) << c.name;
    EXPECT_TRUE(fp.media.videoPaths.empty());
    // Recognition runs once, on the chosen frame only.
    EXPECT_EQ(fp.vision.seenWidths, std::vector<int>{c.recognitionWidth}) << c.name;
    ASSERT_EQ(fp.model.calls.size(), 1u);
    EXPECT_EQ(fp.model.calls[0].imageWidths, c.attached) << c.name;
    EXPECT_EQ(fp.model.calls[0].prompt, c.prompt) << c.name;
    EXPECT_EQ(fp.model.calls[0].instructions, instructions("en"));
    EXPECT_EQ(fp.model.calls[0].type, RecordType::PhotoCaption);
  }
}

// A path holding "Screenshot" or "截圖" (matched with case), or a "screenshot" vision label, asks
// for a screenshot description. A video states its whole seconds when above zero. A video that
// yields one frame is treated as a picture, so its Screenshot path counts.
TEST(Describe, RequestKindAndLength) {
  struct Case {
    const char* name;
    std::string path;
    bool video;
    int videoFrames;
    long long seconds;
    std::vector<std::string> labels;
    std::string prompt;
  } cases[] = {
      {"photo", "/p/IMG_1.jpg", false, 0, 0, {}, kEnPhoto},
      {"screenshot by path", "/p/Screenshot 2024.png", false, 0, 0, {}, std::string(screenshotRequest("en"))},
      {"screenshot by Chinese path", "/p/截圖.png", false, 0, 0, {}, std::string(screenshotRequest("en"))},
      {"path test is case-sensitive", "/p/screenshot.png", false, 0, 0, {}, kEnPhoto},
      {"screenshot by label", "/p/a.png", false, 0, 0, {"outdoor", "screenshot"}, std::string(screenshotRequest("en"))},
      {"video of 12.9 s", "/v/Screenshot.mov", true, 3, 12, {},
       "These are 3 frames, in time order, from a 12-second video. Describe what the video shows, where, and what "
       "is happening, and give search keywords."},
      {"video of 0.4 s", "/v/a.mov", true, 2, 0, {},
       "These are 2 frames, in time order, from a video. Describe what the video shows, where, and what is "
       "happening, and give search keywords."},
      {"video with one frame", "/v/Screenshot.mov", true, 1, 12, {}, std::string(screenshotRequest("en"))},
  };
  for (auto& c : cases) {
    FakePlatform fp;
    auto p = fp.platform();
    fp.media.pictures[c.path] = tagged(9);
    for (int i = 0; i < c.videoFrames; ++i) fp.media.video.frames.push_back(tagged(i + 1));
    fp.media.video.seconds = c.seconds;
    fp.vision.info.labels = c.labels;
    fp.model.answers = {record("Thing.", {})};
    // The language is "en-US" here, yet the prompts match the "en" texts.
    describe(p, c.path, "en-US", c.video, {});
    ASSERT_EQ(fp.model.calls.size(), 1u) << c.name;
    EXPECT_EQ(fp.model.calls[0].prompt, c.prompt) << c.name;
  }
}

// Recognised lines join the prompt as a hint after a newline, and they are also appended to the
// tags.
TEST(Describe, RecognisedTextHintAndTags) {
  FakePlatform fp;
  auto p = fp.platform();
  fp.media.pictures["/a.jpg"] = tagged(5);
  fp.vision.info.lines = {"EXIT", "Platform 3"};
  fp.model.answers = {record("A station sign.", {"sign"})};
  Json r = describe(p, "/a.jpg", "en-US", false, {});
  EXPECT_EQ(fp.model.calls[0].prompt,
            kEnPhoto + "\nText recognized in the picture (may contain errors, for reference only): EXIT, Platform 3");
  // The tags are the keywords followed by the recognised lines.
  EXPECT_EQ(r["tags"], "sign EXIT Platform 3");

  // Twenty lines: the hint shows eight, the tags take ten.
  FakePlatform many;
  auto pm = many.platform();
  many.media.pictures["/a.jpg"] = tagged(5);
  for (int i = 1; i <= 20; ++i) many.vision.info.lines.push_back("L" + std::to_string(i));
  many.model.answers = {record("牌子", {})};
  // With zh-Hant, photoRequest("zh") is used, and the hint joins lines with "、".
  r = describe(pm, "/a.jpg", "zh-Hant", false, {});
  EXPECT_EQ(many.model.calls[0].prompt,
            std::string(photoRequest("zh")) + "\n圖裡辨識到的文字（可能有錯字，只參考）：L1、L2、L3、L4、L5、L6、L7、L8");
  // Of twenty lines the hint shows L1 to L8, while the tags take L1 to L10.
  EXPECT_EQ(r["tags"], "L1 L2 L3 L4 L5 L6 L7 L8 L9 L10");
}

// If the language is wrong twice, vision labels can stand in as tags ("document" is left out) with
// an empty caption and a note. A photo refused by the model gives just "guardrail". A multi-frame
// call that fails is retried on the count/2 frame alone, and that answer is accepted in any
// language. If both calls fail, the first error is kept. Two wrong languages on frames make no
// single-frame call.
TEST(Describe, RetryTree) {
  const ModelAnswer en = record("A cat on a sofa.", {"cat", "sofa"});
  const ModelAnswer zh = record("沙發上的貓", {"貓"});
  struct Case {
    const char* name;
    int frames;
    std::vector<std::string> labels;
    std::vector<ModelAnswer> answers;
    Json want;
    std::vector<std::vector<int>> attached;  // per call
  } cases[] = {
      {"right at once", 1, {}, {en}, {{"caption", "A cat on a sofa."}, {"tags", "cat sofa"}}, {{1}}},
      {"reminder helps", 1, {}, {zh, en}, {{"caption", "A cat on a sofa."}, {"tags", "cat sofa"}}, {{1}, {1}}},
      {"wrong twice, labels give tags", 1, {"cat", "document", "indoor"}, {zh, zh},
       {{"caption", ""}, {"tags", "cat indoor"}, {"note", "wrongLang"}}, {{1}, {1}}},
      {"wrong twice, nothing to tag", 1, {}, {zh, zh}, {{"err", "wrongLang"}}, {{1}, {1}}},
      {"guardrail on a photo", 1, {}, {error("blocked", K::GuardrailViolation)}, {{"err", "guardrail"}}, {{1}}},
      {"error with tags", 1, {"beach"}, {error("Unsafe prompt")},
       {{"caption", ""}, {"tags", "beach"}, {"note", "guardrail: Unsafe prompt"}}, {{1}}},
      {"error on three frames, single frame rescues in any language", 3, {}, {error("context too long"), zh},
       {{"caption", "沙發上的貓"}, {"tags", "貓"}}, {{1, 2, 3}, {2}}},
      {"error on two frames, single frame fails too: first error kept", 2, {},
       {error("first"), error("second")}, {{"err", "first"}}, {{1, 2}, {2}}},
      {"wrong language, then the reminder call fails, single frame rescues", 3, {}, {zh, error("boom"), en},
       {{"caption", "A cat on a sofa."}, {"tags", "cat sofa"}}, {{1, 2, 3}, {1, 2, 3}, {2}}},
      {"wrong twice on frames: no single-frame call", 2, {}, {zh, zh}, {{"err", "wrongLang"}}, {{1, 2}, {1, 2}}},
  };
  for (auto& c : cases) {
    FakePlatform fp;
    auto p = fp.platform();
    for (int i = 0; i < c.frames; ++i) fp.media.video.frames.push_back(tagged(i + 1));
    fp.media.pictures["/p.jpg"] = tagged(1);
    fp.vision.info.labels = c.labels;
    fp.model.answers.assign(c.answers.begin(), c.answers.end());
    // Several frames are described as a video from videoFrames, and one frame as the /p.jpg still.
    Json r = describe(p, c.frames > 1 ? "/v.mov" : "/p.jpg", "en-US", c.frames > 1, {});
    EXPECT_EQ(r, c.want) << c.name;
    ASSERT_EQ(fp.model.calls.size(), c.attached.size()) << c.name;
    for (size_t i = 0; i < c.attached.size(); ++i) EXPECT_EQ(fp.model.calls[i].imageWidths, c.attached[i]) << c.name;
    // A retry after a wrong language carries the reminder, and later calls keep it.
    for (size_t i = 1; i < fp.model.calls.size(); ++i) {
      // A call carries the reminder exactly when the first answer was a record, that is, a
      // wrong-language answer and not an error.
      const bool nudged = fp.model.calls[i].prompt.ends_with(langNudge("en-US"));
      EXPECT_EQ(nudged, c.answers[0].record.has_value()) << c.name << " call " << i;
    }
  }
}

}  // namespace
}  // namespace lk::lkdescribe
