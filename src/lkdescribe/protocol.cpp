#include "lkdescribe/protocol.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lkdescribe/describe.h"
#include "lkdescribe/json_depth.h"
#include "lkdescribe/unicode_text.h"

namespace lk::lkdescribe {

using Json = nlohmann::ordered_json;

std::optional<DescribeRequest> parseRequest(std::string_view line) {
  if (!nestingWithin(line)) return std::nullopt;  // read like a malformed line
  const std::string text = repairUtf8(line);
  Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;

  auto stringMember = [&](const char* name) -> const std::string* {
    auto it = v.find(name);
    return it != v.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };

  DescribeRequest r;
  const std::string* t = stringMember("text");
  const std::string* p = stringMember("path");
  if (t && !t->empty()) {
    r.kind = DescribeRequest::Kind::Document;
    r.text = *t;
  } else if (p) {
    r.kind = DescribeRequest::Kind::Picture;
  } else {
    return std::nullopt;
  }
  if (p) r.path = *p;
  if (const std::string* n = stringMember("name")) r.name = *n;
  if (const std::string* l = stringMember("lang")) r.lang = *l;

  auto id = v.find("id");
  r.id = id != v.end() ? *id : Json("");

  auto video = v.find("video");
  r.video = video != v.end() && video->is_boolean() && video->get<bool>();

  auto frames = v.find("frames");
  if (frames != v.end() && frames->is_array()) {
    for (const auto& f : *frames) {
      if (!f.is_string()) {
        r.frames.clear();
        break;
      }
      r.frames.push_back(f.get<std::string>());
    }
  }
  return r;
}

std::string requestLanguage(const std::string& lang, const std::vector<std::string>& preferred) {
  if (!lang.empty()) return lang;
  if (!preferred.empty() && !preferred.front().empty()) return preferred.front();
  return "zh";
}

bool emit(std::FILE* out, const Json& reply) {
  std::string line;
  try {
    line = reply.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return false;
  }
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return false;
  return std::fflush(out) == 0;
}

Json status(LanguageModel& model) {
  Availability a = model.availability();
  if (!a.available) return Json{{"ok", false}, {"why", a.reason}};
  if (!model.hasVision()) return Json{{"ok", false}, {"why", "noVision"}};
  return Json{{"ok", true}};
}

bool wantsStatus(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], "--status") == 0) return true;
  }
  return false;
}

void serve(std::FILE* in, std::FILE* out, Platform& p,
           const std::function<std::vector<std::string>()>& preferredLanguages) {
  char* buf = nullptr;
  std::size_t cap = 0;
  for (;;) {
    ssize_t n = getline(&buf, &cap, in);
    if (n < 0) break;
    std::string_view line(buf, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);

    std::optional<DescribeRequest> req = parseRequest(line);
    if (!req) continue;
    // The elapsed time comes from the monotonic clock so that a wall-clock
    // change during a request cannot make `ms` wrong or negative.
    const auto start = std::chrono::steady_clock::now();
    const std::string lang = requestLanguage(req->lang, preferredLanguages());
    Json result = req->kind == DescribeRequest::Kind::Document
                      ? describeText(p, req->text, req->name, lang)
                      : describe(p, req->path, lang, req->video, req->frames);
    result["id"] = req->id;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    result["ms"] = static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    emit(out, result);
  }
  std::free(buf);
}

}  // namespace lk::lkdescribe
