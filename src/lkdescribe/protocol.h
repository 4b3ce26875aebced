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
  // The `id` member's JSON text as received, white space between tokens
  // removed; "\"\"" when absent. It is echoed, never interpreted, so a
  // number beyond any machine type comes back unchanged.
  std::string id = "\"\"";
  std::string lang;           // empty when missing, not a string or empty
  std::string text;
  std::string name;
  std::string path;
  bool video = false;
  std::vector<std::string> frames;
};

// Request lines longer than this are read to their end and dropped like a
// malformed line; real requests are a few KiB.
constexpr std::size_t kMaxRequestLine = 16u << 20;

// Reads one request line (any bytes; malformed UTF-8 becomes U+FFFD) in time
// linear in its length. Nothing when the line is not a JSON object or has
// neither a non-empty string `text` nor a string `path`: such a line gets no
// reply.
std::optional<DescribeRequest> parseRequest(std::string_view line);

// Reads the next line from `in` without its line feed, keeping at most
// `limit` bytes. Nothing at the end of input; `tooLong` tells that the line
// was longer and has been skipped to its end.
std::optional<std::string> readLine(std::FILE* in, std::size_t limit, bool& tooLong);

// `lang` when given, else the first preferred language, else "zh".
std::string requestLanguage(const std::string& lang, const std::vector<std::string>& preferred);

// Writes the object as one compact JSON line and flushes. Nothing is written
// when it cannot be encoded as valid UTF-8; returns whether a line was written.
bool emit(std::FILE* out, const nlohmann::ordered_json& reply);
// The same for a reply whose `id` is given as JSON text (DescribeRequest::id).
bool emit(std::FILE* out, const nlohmann::ordered_json& reply, std::string_view idJson);

// {"ok":true}, {"ok":false,"why":"noVision"} or {"ok":false,"why":reason}.
nlohmann::ordered_json status(LanguageModel& model);

// True when any argument (the program path included) is exactly "--status".
bool wantsStatus(int argc, char** argv);

// Serves requests from `in` until its end, strictly one after another.
void serve(std::FILE* in, std::FILE* out, Platform& p,
           const std::function<std::vector<std::string>()>& preferredLanguages);

}  // namespace lk::lkdescribe
