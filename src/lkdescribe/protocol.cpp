#include "lkdescribe/protocol.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lkdescribe/describe.h"
#include "lkdescribe/json_depth.h"
#include "lkdescribe/unicode_text.h"

namespace lk::lkdescribe {

using Json = nlohmann::ordered_json;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The end of the value that starts at i. Only called on text the parser has
// accepted, so the value is well formed.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return t.size();
  char c = t[i];
  if (c != '"' && c != '{' && c != '[') {
    while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  int depth = 0;
  bool inString = false;
  for (; i < t.size(); ++i) {
    c = t[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return t.size();
}

// The value's text without white space between tokens.
std::string compact(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool inString = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < v.size()) {
        out += v[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (!isSpace(c)) {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<DescribeRequest> parseRequest(std::string_view line) {
  if (!nestingWithin(line)) return std::nullopt;  // read like a malformed line
  const std::string text = repairUtf8(line);
  // Accepting builds nothing, so it is linear in the line; the members used
  // are then taken from their place in the text. Building the whole value
  // would take time quadratic in the members of an object.
  if (!Json::accept(text)) return std::nullopt;
  const std::string_view t = text;
  std::size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;

  // The last of equal names counts, as when the value is built.
  std::optional<std::string_view> idText, textText, pathText, nameText, langText, videoText, framesText;
  i = skipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    std::size_t keyEnd = skipValue(t, i);
    Json key = Json::parse(t.substr(i, keyEnd - i), nullptr, false);
    i = skipSpace(t, keyEnd);
    i = skipSpace(t, i + 1);  // the colon
    std::size_t valueEnd = skipValue(t, i);
    std::string_view value = t.substr(i, valueEnd - i);
    if (key.is_string()) {
      const std::string& k = key.get_ref<const std::string&>();
      if (k == "id") idText = value;
      else if (k == "text") textText = value;
      else if (k == "path") pathText = value;
      else if (k == "name") nameText = value;
      else if (k == "lang") langText = value;
      else if (k == "video") videoText = value;
      else if (k == "frames") framesText = value;
    }
    i = skipSpace(t, valueEnd);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }

  auto stringOf = [](const std::optional<std::string_view>& v) -> std::optional<std::string> {
    if (!v || v->empty() || v->front() != '"') return std::nullopt;
    Json s = Json::parse(*v, nullptr, false);
    if (!s.is_string()) return std::nullopt;
    return s.get<std::string>();
  };

  DescribeRequest r;
  std::optional<std::string> txt = stringOf(textText);
  std::optional<std::string> path = stringOf(pathText);
  if (txt && !txt->empty()) {
    r.kind = DescribeRequest::Kind::Document;
    r.text = std::move(*txt);
  } else if (path) {
    r.kind = DescribeRequest::Kind::Picture;
  } else {
    return std::nullopt;
  }
  if (path) r.path = std::move(*path);
  if (auto n = stringOf(nameText)) r.name = std::move(*n);
  if (auto l = stringOf(langText)) r.lang = std::move(*l);
  if (idText) r.id = compact(*idText);
  r.video = videoText && *videoText == "true";

  if (framesText && !framesText->empty() && framesText->front() == '[') {
    // The plain value type keeps object members in a tree, so any frames
    // array parses in n log n.
    nlohmann::json frames = nlohmann::json::parse(*framesText, nullptr, false);
    for (const auto& f : frames) {
      if (!f.is_string()) {
        r.frames.clear();
        break;
      }
      r.frames.push_back(f.get<std::string>());
    }
  }
  return r;
}

std::optional<std::string> readLine(std::FILE* in, std::size_t limit, bool& tooLong) {
  tooLong = false;
  std::string line;
  int c = getc_unlocked(in);
  if (c == EOF) return std::nullopt;
  for (; c != EOF && c != '\n'; c = getc_unlocked(in)) {
    if (tooLong) continue;  // skipped to the line feed, never kept
    if (line.size() == limit) {
      tooLong = true;
      std::string().swap(line);
      continue;
    }
    line += static_cast<char>(c);
  }
  return line;
}

std::string requestLanguage(const std::string& lang, const std::vector<std::string>& preferred) {
  if (!lang.empty()) return lang;
  if (!preferred.empty() && !preferred.front().empty()) return preferred.front();
  return "zh";
}

namespace {

bool writeLine(std::FILE* out, std::string line) {
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return false;
  return std::fflush(out) == 0;
}

std::optional<std::string> encode(const Json& reply) {
  try {
    return reply.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool emit(std::FILE* out, const Json& reply) {
  std::optional<std::string> line = encode(reply);
  return line && writeLine(out, std::move(*line));
}

bool emit(std::FILE* out, const Json& reply, std::string_view idJson) {
  std::optional<std::string> line = encode(reply);
  if (!line || line->empty() || line->back() != '}') return false;
  line->pop_back();
  if (line->size() > 1) *line += ',';
  *line += "\"id\":";
  line->append(idJson);
  *line += '}';
  return writeLine(out, std::move(*line));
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
  bool tooLong = false;
  for (std::optional<std::string> line; (line = readLine(in, kMaxRequestLine, tooLong));) {
    if (tooLong) continue;  // answered as a malformed line: not at all
    std::optional<DescribeRequest> req = parseRequest(*line);
    if (!req) continue;
    // The elapsed time comes from the monotonic clock so that a wall-clock
    // change during a request cannot make `ms` wrong or negative.
    const auto start = std::chrono::steady_clock::now();
    const std::string lang = requestLanguage(req->lang, preferredLanguages());
    Json result = req->kind == DescribeRequest::Kind::Document
                      ? describeText(p, req->text, req->name, lang)
                      : describe(p, req->path, lang, req->video, req->frames);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    result["ms"] = static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    emit(out, result, req->id);
  }
}

}  // namespace lk::lkdescribe
