/*
 * Turns model records and failures into a reply's member map. Both successResult and
 * fallbackResult pass recognition labels and lines to tagLine, so tags can appear even when the
 * model gives no keywords. failureWord picks the text that a fallback or a document failure
 * reports.
 */
#include "lkdescribe/describe_result.h"

#include "lkdescribe/lang_check.h"
#include "lkdescribe/unicode_text.h"

namespace lk::lkdescribe {

// Caption "A dog" with keywords {"park","grass"} gives "A dog park grass"; with no keywords the
// text ends in a blank.
std::string checkText(const CaptionRecord& r) {
  std::string s = r.caption;
  s += ' ';
  for (std::size_t i = 0; i < r.keywords.size(); ++i) {
    if (i > 0) s += ' ';
    s += r.keywords[i];
  }
  return s;
}

Result successResult(const CaptionRecord& r, const std::vector<std::string>& labels,
                     const std::vector<std::string>& lines) {
  Result out = Result::object();
  out["caption"] = std::string(trimSpace(repairUtf8(r.caption)));
  out["tags"] = tagLine(r.keywords, labels, lines);
  return out;
}

std::string failureWord(const ModelError& e, bool guardrailKind) {
  if (guardrailKind && e.kind == ModelError::Kind::GuardrailViolation) return "guardrail";
  // The error text is repaired as UTF-8 before the case-insensitive search, and the repaired form
  // is what gets returned.
  const std::string x = repairUtf8(e.text);
  const std::string lower = lowerCase(x);
  if (lower.find("unsafe") != std::string::npos || lower.find("guardrail") != std::string::npos) {
    return "guardrail: " + x;
  }
  return x;
}

Result fallbackResult(const std::string& word, const std::vector<std::string>& labels,
                      const std::vector<std::string>& lines) {
  const std::string tags = tagLine({}, labels, lines);
  Result out = Result::object();
  // With no tags there is nothing to show, so the word becomes the error; otherwise it is only a
  // note beside an empty caption.
  if (tags.empty()) {
    out["err"] = word;
  } else {
    out["caption"] = "";
    out["tags"] = tags;
    out["note"] = word;
  }
  return out;
}

}  // namespace lk::lkdescribe
