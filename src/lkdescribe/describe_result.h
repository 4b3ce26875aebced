#pragma once
// Shaping of description results (the member map of a reply).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lkdescribe/model.h"

namespace lk::lkdescribe {

using Result = nlohmann::ordered_json;

// The check text of the language test: caption, a blank, the keywords joined by blanks.
std::string checkText(const CaptionRecord& r);

// {caption (trimmed), tags}.
Result successResult(const CaptionRecord& r, const std::vector<std::string>& labels,
                     const std::vector<std::string>& lines);

// The error word: "guardrail: " + X when X names "unsafe" or "guardrail" in
// any letter case, else X. With `guardrailKind`, the platform's guardrail
// violation becomes the plain "guardrail" (pictures only).
std::string failureWord(const ModelError& e, bool guardrailKind);

// {caption "", tags, note: word} when labels or lines give tags, else {err: word}.
Result fallbackResult(const std::string& word, const std::vector<std::string>& labels,
                      const std::vector<std::string>& lines);

}  // namespace lk::lkdescribe
