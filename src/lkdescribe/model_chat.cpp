/*
 * Backs LanguageModel with a chat-completions server reached over plain HTTP. systemModel reads
 * lkdescribe/model.json from the config folder, and parseChatSettings splits its url into host,
 * port and base path to make a ChatModel; an unreadable or invalid file yields a NotReadyModel
 * that reports why on every call. ChatModel::respond builds the JSON body with chatRequestBody and
 * posts it once, with no redirects and bounded time and size. readChatAnswer then turns the reply
 * into a CaptionRecord, or into a ModelError whose text starts with a reason name such as
 * modelNotReady, guardrailViolation or decodingFailure.
 */
#include "lkdescribe/model_chat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/encoding.h"
#include "http/http_client.h"
#include "lkdescribe/json_depth.h"
#include "lkdescribe/unicode_text.h"

namespace lk::lkdescribe {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::size_t kMaxAnswerBytes = 8 << 20;
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// The app waits 180 s for a whole request, which may make three calls.
constexpr auto kCallTimeout = std::chrono::seconds(170);

// The text is run through repairUtf8 because it may quote bytes from the server or from an
// exception message.
ModelAnswer failure(std::string text, ModelError::Kind kind = ModelError::Kind::Other) {
  return {std::nullopt, {kind, repairUtf8(text)}};
}

class ChatModel final : public LanguageModel {
 public:
  ChatModel(ChatSettings s, JpegEncoder jpeg) : s_(std::move(s)), jpeg_(std::move(jpeg)) {}

  // The probe keeps no body (maxBody 0) and follows no redirect; the status code is never looked
  // at.
  Availability availability() override {
    http::HttpOptions opt;
    opt.timeout = kProbeTimeout;
    opt.maxBody = 0;
    opt.redirects = http::Redirects::None;
    // Any HTTP answer shows the server is up; only an unreachable one is not ready.
    auto r = http::httpDo({"GET", baseUrl() + "/models", {}, {}}, opt);
    if (!r) return {false, "modelNotReady"};
    return {true, ""};
  }

  bool hasVision() override { return s_.vision; }

  ModelAnswer respond(const ModelCall& call) override {
    http::HttpRequest req{"POST", baseUrl() + "/chat/completions", {{"Content-Type", "application/json"}}, {}};
    try {
      // The replace handler turns invalid UTF-8 in the prompt or instructions into replacement
      // characters instead of throwing; the catch still covers any other exception raised while
      // building the body.
      req.body = chatRequestBody(s_, call, jpeg_).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return failure(std::string("cannot build the chat request: ") + e.what());
    }
    http::HttpOptions opt;
    opt.timeout = kCallTimeout;
    opt.connectTimeout = kConnectTimeout;
    opt.maxBody = kMaxAnswerBytes;
    opt.redirects = http::Redirects::None;
    auto r = http::httpDo(req, opt);
    // A transport failure, an oversized answer and a body read error all carry the modelNotReady
    // prefix; a non-200 status does not, and quotes at most 200 characters of the body.
    if (!r) return failure("modelNotReady: chat server " + r.error().message());
    if (r->truncated) return failure("modelNotReady: chat server answer exceeds " + std::to_string(kMaxAnswerBytes) + " bytes");
    if (r->bodyError) return failure("modelNotReady: chat server " + r->bodyError.message());
    if (r->status != 200) {
      std::string excerpt(firstGraphemes(repairUtf8(r->body), 200));
      return failure("chat server answered " + std::to_string(r->status) + ": " + excerpt);
    }
    return readChatAnswer(r->body);
  }

 private:
  std::string baseUrl() const {
    std::string host = s_.host.find(':') != std::string::npos ? "[" + s_.host + "]" : s_.host;
    return "http://" + host + ":" + s_.port + s_.basePath;
  }

  ChatSettings s_;
  JpegEncoder jpeg_;
};

class NotReadyModel final : public LanguageModel {
 public:
  explicit NotReadyModel(std::string why) : why_(std::move(why)) {}
  Availability availability() override { return {false, "modelNotReady"}; }
  bool hasVision() override { return false; }
  ModelAnswer respond(const ModelCall&) override { return failure("modelNotReady: " + why_); }

 private:
  std::string why_;
};

}  // namespace

bool parseChatSettings(const nlohmann::json& v, ChatSettings& out, std::string& why) {
  if (!v.is_object()) {
    why = "settings are not a JSON object";
    return false;
  }
  auto url = v.find("url");
  auto model = v.find("model");
  if (url == v.end() || !url->is_string()) {
    why = "url missing";
    return false;
  }
  ChatSettings s;
  if (model != v.end()) {
    if (!model->is_string()) {
      why = "model is not a string";
      return false;
    }
    s.model = model->get<std::string>();
  }
  auto vision = v.find("vision");
  if (vision != v.end()) {
    if (!vision->is_boolean()) {
      why = "vision is not a boolean";
      return false;
    }
    s.vision = vision->get<bool>();
  }

  std::string u = url->get<std::string>();
  const std::string scheme = "http://";
  if (u.compare(0, scheme.size(), scheme) != 0) {
    why = "url must start with http://";
    return false;
  }
  u = u.substr(scheme.size());
  std::size_t slash = u.find('/');
  std::string authority = u.substr(0, slash);
  s.basePath = slash == std::string::npos ? "" : u.substr(slash);
  while (!s.basePath.empty() && s.basePath.back() == '/') s.basePath.pop_back();
  if (s.basePath.find_first_of("?# \r\n") != std::string::npos) {
    why = "url path is not plain";
    return false;
  }
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) {
      why = "url host is malformed";
      return false;
    }
    s.host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    // After the closing bracket only nothing (port 80) or a colon may follow; any other text
    // leaves the port empty, which the port check rejects.
    s.port = rest.empty() ? "80" : (rest.front() == ':' ? rest.substr(1) : "");
  } else {
    // Without brackets the last colon separates the port; with no colon the port defaults to 80.
    std::size_t colon = authority.rfind(':');
    s.host = authority.substr(0, colon);
    s.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  }
  if (s.host.empty() || s.host.find_first_of("@/ \r\n") != std::string::npos) {
    why = "url host is malformed";
    return false;
  }
  // The digit and length checks keep stoi within int range, so it cannot throw here.
  if (s.port.empty() || s.port.size() > 5 || s.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(s.port) < 1 || std::stoi(s.port) > 65535) {
    why = "url port is malformed";
    return false;
  }
  out = std::move(s);
  return true;
}

// The schema is sent twice: inside the user text and as the strict json_schema response format.
// Images that the encoder turns into empty bytes are left out without notice, and so are all
// images when no encoder is set; the rest follow the text as base64 JPEG data URLs, in order.
nlohmann::ordered_json chatRequestBody(const ChatSettings& s, const ModelCall& call, const JpegEncoder& jpeg) {
  const Json schema = recordSchema(call.type);
  // The schema also goes into the prompt, as the guided generation does.
  std::string text(call.prompt);
  text += "\n\nAnswer with a JSON object that follows this schema:\n";
  text += schema.dump();

  Json content = Json::array();
  content.push_back({{"type", "text"}, {"text", text}});
  for (const Image* img : call.images) {
    std::string bytes = jpeg ? jpeg(*img) : std::string();
    if (bytes.empty()) continue;
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + base64StdEncode(bytes)}}}});
  }

  Json body = Json::object();
  // An empty model name leaves the field out, so the server chooses the model.
  if (!s.model.empty()) body["model"] = s.model;
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", std::string(call.instructions)}},
                                  Json{{"role", "user"}, {"content", content}}});
  body["response_format"] = {
      {"type", "json_schema"},
      {"json_schema", {{"name", std::string(recordName(call.type))}, {"strict", true}, {"schema", schema}}}};
  body["stream"] = false;
  return body;
}

ModelAnswer readChatAnswer(const std::string& body) {
  // Depth is checked before each parse: here for the whole answer, and again below for the content
  // string inside it.
  if (!nestingWithin(body)) return failure("chat server answer is nested too deeply");
  nlohmann::json v = nlohmann::json::parse(body, nullptr, false);
  // Parsing without exceptions gives a discarded value for bad JSON, and is_object rejects that as
  // well.
  if (!v.is_object()) return failure("chat server answer is not JSON");
  auto choices = v.find("choices");
  if (choices == v.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return failure("chat server answer has no choices");
  }
  // Only the first choice is read.
  const auto& choice = (*choices)[0];
  auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) return failure("chat server answer has no message");

  // A refusal is the model's guardrail at work.
  auto refusal = message->find("refusal");
  // An empty refusal string counts as no refusal. Refusal and content filtering are checked before
  // the content, so such an answer is a guardrail error even when content is present.
  if (refusal != message->end() && refusal->is_string() && !refusal->get<std::string>().empty()) {
    return failure("guardrailViolation: " + refusal->get<std::string>(), ModelError::Kind::GuardrailViolation);
  }
  auto finish = choice.find("finish_reason");
  if (finish != choice.end() && finish->is_string() && *finish == "content_filter") {
    return failure("guardrailViolation: content filtered", ModelError::Kind::GuardrailViolation);
  }

  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return failure("decodingFailure: no generated content");
  const std::string& text = content->get_ref<const std::string&>();
  if (!nestingWithin(text)) return failure("decodingFailure: generated content is nested too deeply");
  nlohmann::json generated = nlohmann::json::parse(text, nullptr, false);
  CaptionRecord record;
  std::string why;
  if (generated.is_discarded()) return failure("decodingFailure: generated content is not JSON");
  if (!decodeRecord(generated, record, why)) return failure("decodingFailure: " + why);
  return {std::move(record), {}};
}

std::unique_ptr<LanguageModel> chatModel(ChatSettings s, JpegEncoder jpeg) {
  return std::make_unique<ChatModel>(std::move(s), std::move(jpeg));
}

std::unique_ptr<LanguageModel> notReadyModel(std::string why) { return std::make_unique<NotReadyModel>(std::move(why)); }

// XDG_CONFIG_HOME counts only when it is absolute; otherwise HOME/.config is used, or "/.config"
// when HOME is unset.
std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

// A missing file or folder means no backend is configured (unavailableModel); every other problem
// gives a NotReadyModel whose reason names the path. O_NONBLOCK keeps the open of a FIFO from
// blocking, and any file that is not regular is refused before a read.
std::unique_ptr<LanguageModel> systemModel(const std::string& configDir, JpegEncoder jpeg) {
  const std::string path = configDir + "/lkdescribe/model.json";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return unavailableModel();
    return notReadyModel("cannot open " + path);
  }
  struct stat st {};
  std::string text;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    char buf[4096];
    ssize_t n;
    while (text.size() <= kMaxSettingsBytes && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  }
  ::close(fd);
  if (!regular) return notReadyModel(path + " is not a file");
  // The read loop stops once text passes the limit, so a larger file is caught after at most one
  // extra 4096-byte block.
  if (text.size() > kMaxSettingsBytes) return notReadyModel(path + " is too large");
  ChatSettings s;
  std::string why;
  // Bad JSON parses to a discarded value, which parseChatSettings rejects as not an object.
  if (!nestingWithin(text)) return notReadyModel(path + " is nested too deeply");
  if (!parseChatSettings(nlohmann::json::parse(text, nullptr, false), s, why)) {
    return notReadyModel(path + ": " + why);
  }
  return chatModel(std::move(s), std::move(jpeg));
}

}  // namespace lk::lkdescribe
