#pragma once
// The line protocol: request lines in, one compact JSON reply line out per
// answered request, and the status answer.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lkdescribe/platform.h"

namespace lk::lkdescribe {

struct DescribeRequest {
  enum class Kind { Document, Picture };
  Kind kind = Kind::Picture;
  nlohmann::ordered_json id;  // as received; "" when absent
  std::string lang;           // empty when missing, not a string or empty
  std::string text;
  std::string name;
  std::string path;
  bool video = false;
  std::vector<std::string> frames;
};

// Reads one request line (any bytes; malformed UTF-8 becomes U+FFFD). Nothing
// when the line is not a JSON object or has neither a non-empty string `text`
// nor a string `path`: such a line gets no reply.
std::optional<DescribeRequest> parseRequest(std::string_view line);

// `lang` when given, else the first preferred language, else "zh".
std::string requestLanguage(const std::string& lang, const std::vector<std::string>& preferred);

// Writes the object as one compact JSON line and flushes. Nothing is written
// when it cannot be encoded as valid UTF-8; returns whether a line was written.
bool emit(std::FILE* out, const nlohmann::ordered_json& reply);

// {"ok":true}, {"ok":false,"why":"noVision"} or {"ok":false,"why":reason}.
nlohmann::ordered_json status(LanguageModel& model);

// True when any argument (the program path included) is exactly "--status".
bool wantsStatus(int argc, char** argv);

// Serves requests from `in` until its end, strictly one after another.
void serve(std::FILE* in, std::FILE* out, Platform& p,
           const std::function<std::vector<std::string>()>& preferredLanguages);

}  // namespace lk::lkdescribe
