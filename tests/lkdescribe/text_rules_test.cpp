// Prompt texts, the language check, search tags and the Unicode helpers.
#include <gtest/gtest.h>

#include "lkdescribe/caption_record.h"
#include "lkdescribe/describe_result.h"
#include "lkdescribe/lang_check.h"
#include "lkdescribe/preferred_languages.h"
#include "lkdescribe/prompts.h"
#include "lkdescribe/unicode_text.h"

namespace lk::lkdescribe {
namespace {

// Only a lower-case "en" or "ja" at the start of the code picks the third or fourth argument.
// Anything else falls back to the second, including "EN-us", "JA", "fr-FR" and the empty code.
TEST(Pick, CaseSensitivePrefixOfTheCode) {
  struct Case {
    const char* lang;
    const char* want;
  } cases[] = {{"ja-JP", "ja"}, {"ja", "ja"}, {"en-US", "en"}, {"en", "en"}, {"zh-Hant", "zh"},
               {"fr-FR", "zh"}, {"EN-us", "zh"}, {"JA", "zh"},  {"", "zh"}};
  for (const auto& c : cases) EXPECT_EQ(pick(c.lang, "zh", "en", "ja"), c.want) << c.lang;
}

// The last argument is the video's length in seconds. At 0 the length phrase is dropped from the
// sentence, while 12 and 1000 are written into it as plain numbers. Each language builds the
// sentence in its own word order.
TEST(Prompts, VideoRequestLengthPhraseOnlyFromOneSecond) {
  EXPECT_EQ(videoRequest("en-US", 3, 12),
            "These are 3 frames, in time order, from a 12-second video. Describe what the video shows, where, and "
            "what is happening, and give search keywords.");
  EXPECT_EQ(videoRequest("en", 2, 0),
            "These are 2 frames, in time order, from a video. Describe what the video shows, where, and what is "
            "happening, and give search keywords.");
  EXPECT_EQ(videoRequest("zh-Hant", 3, 12),
            "這是一段 12 秒影片依時間順序的 3 個畫面。說明影片拍了什麼、在哪裡、在做什麼，並給搜尋關鍵字。");
  EXPECT_EQ(videoRequest("zh-Hant", 2, 0),
            "這是一段影片依時間順序的 2 個畫面。說明影片拍了什麼、在哪裡、在做什麼，並給搜尋關鍵字。");
  EXPECT_EQ(videoRequest("ja-JP", 3, 1000),
            "これは 1000 秒の動画から時間順に取り出した 3 枚の画面です。動画に何が写っているか、どこで何をしているかを説明し、"
            "検索用のキーワードを付けてください。");
}

// The English texts are pinned word for word. The document instructions are checked only by a
// fragment that holds a real ellipsis character (U+2026), not three dots.
TEST(Prompts, EnglishTextsAreExact) {
  EXPECT_EQ(instructions("en"),
            "You write short descriptions of pictures in a family photo album so they can be found later by text "
            "search. Only describe what is clearly visible; if the number of people or what they are doing is "
            "unclear, leave it out. Never guess names or use guesses like \"family\". Write the description and "
            "keywords in English.");
  EXPECT_NE(docInstructions("en").find("slides\u2026) and what it is about."), std::string_view::npos);
  EXPECT_EQ(recognizedTextLabel("en"), "\nText recognized in the picture (may contain errors, for reference only): ");
  EXPECT_EQ(excerptLabel("ja"), "\n本文の冒頭：\n");
  EXPECT_EQ(recognizedLineSeparator("ja-JP"), "、");
}

// The schema has exactly two properties. Each property's description comes from the same guide
// functions the prompts use, so the two cannot drift apart.
TEST(CaptionRecord, SchemaAndStrictDecode) {
  auto s = recordSchema(RecordType::DocCaption);
  EXPECT_EQ(s["title"], "DocCaption");
  auto props = s["properties"];
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props.begin().key(), "caption");  // caption first, then keywords
  EXPECT_EQ(props["keywords"]["description"], keywordsGuide(RecordType::DocCaption));
  EXPECT_EQ(props["caption"]["description"], captionGuide(RecordType::DocCaption));

  struct Case {
    const char* json;
    bool ok;
    size_t keywords;
  } cases[] = {
      {R"({"caption":"a","keywords":["x","y","z"]})", true, 3},
      {R"({"caption":"a","keywords":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15"]})", true, 15},
      {R"({"caption":"a","keywords":[],"extra":1})", true, 0},
      {R"({"caption":"a"})", false, 0},
      {R"({"keywords":["x"]})", false, 0},
      {R"({"caption":1,"keywords":["x"]})", false, 0},
      {R"({"caption":"a","keywords":"x"})", false, 0},
      {R"({"caption":"a","keywords":["x",2]})", false, 0},
      {R"(["caption"])", false, 0},
  };
  for (const auto& c : cases) {
    CaptionRecord r;
    std::string why;
    // decodeRecord returns whether the JSON fits. A failure must leave a reason in why. An unknown
    // member such as "extra" and fifteen keywords are both accepted, but a missing field, a wrong
    // type or a non-object fails.
    EXPECT_EQ(decodeRecord(nlohmann::json::parse(c.json), r, why), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(r.keywords.size(), c.keywords);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

// Text of only whitespace, the ideographic space included, passes for every language. Han alone
// passes zh and also "fr", which is held to the same rules as zh, but it fails ja until one
// katakana joins it. Any Hangul fails all three languages, and Han or kana inside English fails
// en.
TEST(LangOK, ScriptRules) {
  const std::string en = "A dog runs on the beach. dog beach sand";
  const std::string zh = "一隻狗在海灘上跑。 狗 海灘 沙子";
  const std::string ja = "犬が砂浜を走っています。 犬 砂浜 海";
  struct Case {
    std::string text;
    const char* lang;
    bool ok;
  } cases[] = {
      {" \n\t\u3000 ", "en-US", true},
      {" \n ", "ja-JP", true},
      {" \n ", "zh-Hant", true},
      {en, "en-US", true},
      {en, "zh-Hant", false},
      {en, "ja-JP", false},
      {zh, "zh-Hant", true},
      {zh, "fr", true},
      {zh, "ja-JP", false},
      {zh + " ア", "ja-JP", true},
      {zh, "en-US", false},
      {ja, "ja-JP", true},
      {ja, "zh-Hant", false},
      {en + " 한", "en-US", false},
      {ja + " 한", "ja-JP", false},
      {zh + " 한", "zh-Hant", false},
      {"A walk near 台北 station", "en-US", false},
      {"ひらがな カタカナ", "en-US", false},  // kana alone, without any Han
      {"Prices in ＡＢＣ, 「quoted」。", "en-US", true},  // full-width forms and CJK punctuation are neutral
  };
  for (const auto& c : cases) EXPECT_EQ(langOK(c.text, c.lang), c.ok) << c.text << " / " << c.lang;
}

// Each nudge starts with a newline so it can be appended straight after a prompt.
TEST(LangNudge, OnePerLanguage) {
  EXPECT_EQ(langNudge("zh-Hant"), "\n（只用繁體中文寫。）");
  EXPECT_EQ(langNudge("en-GB"), "\n(Write in English only.)");
  EXPECT_EQ(langNudge("ja"), "\n（必ず日本語だけで書いてください。中国語で書かないでください。）");
}

// The repeat test is case-insensitive and keeps the first spelling, so "Cat" and "invoice" fall
// away. The ideographic comma splits "貓、狗" into two tags. "document" from the second list never
// appears.
TEST(TagLine, SplitsDeduplicatesAndCuts) {
  EXPECT_EQ(tagLine({"貓、狗", "cat"}, {"document", "Cat", "outdoor"}, {"Exit 3"}), "貓 狗 cat outdoor Exit 3");
  EXPECT_EQ(tagLine({"Invoice", "2024", "invoice"}, {}, {}), "Invoice 2024");
  // Every separator splits; the blank does not; empty pieces fall away.
  EXPECT_EQ(tagLine({"a，b,c「d」『e』\"f\"“g”", " two words ", ",,"}, {}, {}), "a b c d e f g two words");
  // Full Unicode lower-casing for the repeat test.
  EXPECT_EQ(tagLine({"ÉCOLE", "école", "ΣΑΣ", "σας"}, {}, {}), "ÉCOLE ΣΑΣ");

  // Twelve lines go in. The first is cut from 45 to 40 characters and only the first ten lines
  // appear, so "line10" and "line11" are gone.
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) lines.push_back("line" + std::to_string(i));
  lines[0] = std::string(45, 'x');
  std::string want = std::string(40, 'x');
  for (int i = 1; i < 10; ++i) want += " line" + std::to_string(i);
  EXPECT_EQ(tagLine({}, {}, lines), want);
  // The cut counts user-perceived characters, not bytes or code points.
  std::string flags;
  // Each flag is two regional-indicator code points (8 bytes) but one user-perceived character, so
  // 41 flags are cut to 40.
  for (int i = 0; i < 41; ++i) flags += "🇹🇼";
  std::string cut;
  for (int i = 0; i < 40; ++i) cut += "🇹🇼";
  EXPECT_EQ(tagLine({}, {}, {flags}), cut);
}

// With the second argument true, a GuardrailViolation becomes the bare word "guardrail". Otherwise
// the text is kept, and it gets the "guardrail: " prefix when it mentions guardrail in any case or
// reads "Unsafe content", whatever its Kind.
TEST(FailureWord, GuardrailPrefixAndKind) {
  using K = ModelError::Kind;
  struct Case {
    ModelError e;
    bool kind;
    const char* want;
  } cases[] = {
      {{K::Other, "timeout"}, true, "timeout"},
      {{K::Other, "Unsafe content"}, false, "guardrail: Unsafe content"},
      {{K::Other, "hit GUARDRAIL"}, true, "guardrail: hit GUARDRAIL"},
      {{K::GuardrailViolation, "refused"}, true, "guardrail"},
      {{K::GuardrailViolation, "refused"}, false, "refused"},
      {{K::GuardrailViolation, "guardrailViolation"}, false, "guardrail: guardrailViolation"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureWord(c.e, c.kind), c.want) << c.e.text;
}

TEST(Unicode, RepairTrimAndGraphemes) {
  // A stray byte (\xff), a lead byte followed by "(" and a sequence cut short at the end each
  // become one U+FFFD, and "(" survives.
  EXPECT_EQ(repairUtf8("ok\xff\xc3(\xe2\x82"), "ok\uFFFD\uFFFD(\uFFFD");
  // An encoded surrogate is rejected byte by byte, giving three replacement characters.
  EXPECT_EQ(repairUtf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // no surrogates
  EXPECT_EQ(repairUtf8("é漢🙂"), "é漢🙂");
  // Trimming also removes the ideographic space but leaves the blank between "a" and "b".
  EXPECT_EQ(trimSpace("\u3000\n a b \t\r\n"), "a b");
  EXPECT_EQ(graphemeCount("e\u0301x", 10), 2u);
  EXPECT_EQ(firstGraphemes("e\u0301xy", 1), "e\u0301");
}

// The arguments follow LANGUAGE, LC_ALL, LC_MESSAGES and LANG. The encoding and "@" modifier are
// stripped and "_" becomes "-". An empty or "C" LANGUAGE falls through to the next setting, while
// "C" or "POSIX" in the first setting used yields an empty list.
TEST(PreferredLanguages, FromLocaleSettings) {
  struct Case {
    const char *language, *lcAll, *lcMessages, *lang;
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, nullptr, nullptr, "en_US.UTF-8", {"en-US"}},
      {"ja_JP:en_US", nullptr, nullptr, "en_US.UTF-8", {"ja-JP", "en-US"}},
      {"", "zh_TW.UTF-8@stroke", "fr_FR", "de_DE", {"zh-TW"}},
      {nullptr, nullptr, "fr_FR", "de_DE", {"fr-FR"}},
      {nullptr, nullptr, nullptr, "C", {}},
      {nullptr, "POSIX", nullptr, "en_US", {}},
      {"C", nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
      {nullptr, nullptr, nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferredLanguagesFrom(c.language, c.lcAll, c.lcMessages, c.lang), c.want)
        << (c.lang ? c.lang : "(null)");
  }
}

}  // namespace
}  // namespace lk::lkdescribe
