/*
 * Judges a caption's language by which scripts its code points fall in, and builds the reply's tag
 * line by splitting keywords at separators, adding labels and shortened recognised lines, then
 * dropping blanks and repeats. Every input string goes through repairUtf8 first, so that
 * code-point walking and cutting always see valid UTF-8.
 */
#include "lkdescribe/lang_check.h"

#include <algorithm>
#include <unordered_set>

#include "lkdescribe/prompts.h"
#include "lkdescribe/unicode_text.h"

namespace lk::lkdescribe {
namespace {

bool isKana(char32_t c) { return c >= 0x3040 && c <= 0x30FF; }
bool isHangul(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF);
}
bool isHan(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }

// The separators at which keywords are split; the blank is not one of them.
constexpr char32_t kSeparators[] = {U'\u3001', U'\uFF0C', U',',      U'\u300C', U'\u300D',
                                    U'\u300E', U'\u300F', U'"',      U'\u201C', U'\u201D'};

bool isSeparator(char32_t c) { return std::find(std::begin(kSeparators), std::end(kSeparators), c) != std::end(kSeparators); }

}  // namespace

// Empty or blank text passes. Example: "東京タワー" passes for "ja" because it has kana, but fails for
// every other tag, since kana rules out both the English and the default branch.
bool langOK(std::string_view text, std::string_view lang) {
  const std::string valid = repairUtf8(text);
  std::string_view t = trimSpace(valid);
  if (t.empty()) return true;
  bool kana = false, hangul = false, han = false;
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = nextCodePoint(t, i);
    kana = kana || isKana(c);
    hangul = hangul || isHangul(c);
    han = han || isHan(c);
  }
  if (hangul) return false;
  if (lang.starts_with("ja")) return kana;
  if (lang.starts_with("en")) return !kana && !han;
  // Any tag other than ja or en, an empty tag included, needs at least one Han character and no
  // kana.
  return han && !kana;
}

std::string_view langNudge(std::string_view lang) {
  return pick(lang, "\n（只用繁體中文寫。）", "\n(Write in English only.)",
              "\n（必ず日本語だけで書いてください。中国語で書かないでください。）");
}

std::string tagLine(const std::vector<std::string>& keywords, const std::vector<std::string>& labels,
                    const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const auto& raw : keywords) {
    const std::string k = repairUtf8(raw);
    std::size_t start = 0, i = 0;
    while (i < k.size()) {
      std::size_t at = i;
      // at keeps the offset before the code point, so the separator is left out of both pieces;
      // two separators in a row give an empty piece, which the trim check below drops.
      if (isSeparator(nextCodePoint(k, i))) {
        texts.emplace_back(k.substr(start, at - start));
        start = i;
      }
    }
    texts.emplace_back(k.substr(start));
  }
  for (const auto& l : labels) {
    if (l != "document") texts.push_back(repairUtf8(l));
  }
  const std::size_t nLines = std::min<std::size_t>(lines.size(), 10);
  for (std::size_t i = 0; i < nLines; ++i) {
    const std::string l = repairUtf8(lines[i]);
    texts.emplace_back(firstGraphemes(l, 40));
  }

  std::string out;
  std::unordered_set<std::string> seen;
  for (const auto& t : texts) {
    std::string_view kept = trimSpace(t);
    if (kept.empty()) continue;
    // Repeats are compared in lower case and the first spelling is kept: keywords {"Cat、dog"} with
    // label "cat" give "Cat dog".
    if (!seen.insert(lowerCase(kept)).second) continue;
    if (!out.empty()) out += ' ';
    out.append(kept);
  }
  return out;
}

}  // namespace lk::lkdescribe
