/*
 * Runs the local llama-server as a child process and asks it for captions. llamaStart tries
 * decreasing GPU layer counts. Each attempt takes a free loopback port, starts the server with the
 * chosen model and projector, and polls /health until it answers 200, the process exits or the
 * load time runs out. send turns one request into a chat-completions call carrying either the
 * start of a document's text or up to three pictures as data URLs, with a JSON schema for the
 * answer. llamaParse turns the reply into a caption and a space-separated tag list.
 */
#include "connect/describe/llama_proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/files.h"
#include "base/text.h"
#include "connect/common/log.h"
#include "connect/describe/llama_files.h"
#include "connect/describe/llama_image.h"
#include "connect/describe/timing.h"
#include "http/http_client.h"
#include "vlm/prompts.h"

namespace lk::connect {
namespace {

using Steady = std::chrono::steady_clock;
constexpr std::size_t kAnswerMax = 1u << 20;

std::string lowerUnicode(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// A json_schema response format asked of the server: an object with a string caption and a
// string-array keywords, both required.
json::Value answerSchema() {
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  json::Value props = json::Value::object();
  props["caption"] = {{"type", "string"}};
  json::Value kw = json::Value::object();
  kw["type"] = "array";
  kw["items"] = {{"type", "string"}};
  props["keywords"] = kw;
  schema["properties"] = props;
  schema["required"] = json::Value::array({"caption", "keywords"});
  json::Value js = json::Value::object();
  js["name"] = "caption";
  js["schema"] = schema;
  json::Value rf = json::Value::object();
  rf["type"] = "json_schema";
  rf["json_schema"] = js;
  return rf;
}

}  // namespace

// Counts grapheme clusters with ICU's character break iterator, so a letter plus a combining
// accent counts once. Text with n or fewer clusters, or an iterator that cannot be created, comes
// back unchanged. Otherwise the cut is re-encoded from UTF-16 to UTF-8.
std::string firstGraphemes(std::string_view text, std::size_t n) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
  if (U_FAILURE(st)) return std::string(text);
  it->setText(u);
  int32_t end = it->first();
  for (std::size_t i = 0; i < n; ++i) {
    int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) return std::string(text);
    end = next;
  }
  std::string out;
  u.tempSubString(0, end).toUTF8String(out);
  return out;
}

ParsedCaption llamaParse(std::string_view content) {
  std::string t(trimSpace(content));
  auto open = t.find('{');
  auto close = t.rfind('}');
  // Keeps the span from the first { to the last }, dropping any text or fences the model put
  // around the JSON.
  if (open != std::string::npos && close != std::string::npos && open < close) t = t.substr(open, close - open + 1);
  ParsedCaption out;
  auto v = json::parse(t);
  if (!v || !v->is_object()) return out;
  std::string caption;
  std::vector<std::string> keywords;
  // A failing read of either field leaves both caption and tags empty.
  if (json::getString(*v, "caption", caption) || json::getStringList(*v, "keywords", keywords)) return out;
  static const std::vector<std::string> seps = {"、", "，", ",", "「", "」", "『", "』", "\"", "“", "”"};
  std::vector<std::string> pieces;
  // Pieces are trimmed and empty ones dropped. Duplicates are found by their root-locale
  // lower-case form, keeping the first spelling: keywords Cat、dog and cat give the tags "Cat dog".
  std::set<std::string> seen;
  for (const auto& k : keywords) {
    std::size_t start = 0;
    auto emit = [&](std::size_t end) {
      std::string piece(trimSpace(std::string_view(k).substr(start, end - start)));
      if (!piece.empty() && seen.insert(lowerUnicode(piece)).second) pieces.push_back(piece);
    };
    std::size_t i = 0;
    while (i < k.size()) {
      bool hit = false;
      for (const auto& s : seps) {
        if (k.compare(i, s.size(), s) == 0) {
          emit(i);
          i += s.size();
          start = i;
          hit = true;
          break;
        }
      }
      if (!hit) ++i;
    }
    emit(k.size());
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.tags += ' ';
    out.tags += pieces[i];
  }
  out.caption = std::string(trimSpace(caption));
  return out;
}

Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Errno(errno, "socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Error::Errno(e, "listen tcp 127.0.0.1:0");
  }
  ::close(fd);
  return static_cast<int>(ntohs(sa.sin_port));
}

Result<std::unique_ptr<llamaProc>> llamaStartWith(const std::string& layers) {
  auto port = freePort();
  if (!port) return port.error();
  const llamaModelSpec m = llamaModel();
  std::string dir = llamaDir();
  // When the variable is set and non-empty, it overrides only where the model files are read from.
  if (const char* d = std::getenv("LARKSPAN_LLAMA_MODEL_DIR"); d && *d) dir = d;
  const std::string exe = llamaServerExe();
  std::vector<std::string> argv = {exe,         "-m",   joinPath(dir, m.model.name), "--mmproj",
                                   joinPath(dir, m.mmproj.name), "--host", "127.0.0.1",
                                   "--port",    std::to_string(*port), "-c", "8192", "-ngl", layers};
  (void)mkdirAll(llamaDir(), 0700);
  const std::string logPath = joinPath(llamaDir(), "llama-server.log");
  // The log is truncated on each start and opened with O_NOFOLLOW. When it cannot be opened, the
  // server starts without it. The parent's descriptor is closed once start returns.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  auto p = std::unique_ptr<llamaProc>(new llamaProc);
  p->cmd_ = std::make_unique<Child>();
  ChildOptions opt;
  opt.outFd = logFd >= 0 ? logFd : -1;
  opt.cwd = dirName(exe);
  Error startErr = p->cmd_->start(argv, opt);
  if (logFd >= 0) ::close(logFd);
  if (startErr) return Error::Wrap("開不起來：" + startErr.message(), startErr);
  p->base_ = format("http://127.0.0.1:{}", *port);

  const AiTiming& t = aiTiming();
  // Each round waits the poll interval in 10 ms steps, checking whether the server exited, then
  // asks /health with its own timeout and a 4096-byte body cap. Any answer other than 200, or no
  // answer, waits for the next round. Once the load deadline passes, the child is killed.
  const auto end = Steady::now() + t.llamaLoad;
  while (Steady::now() < end) {
    const auto wake = Steady::now() + t.llamaPoll;
    while (Steady::now() < wake) {
      if (p->cmd_->exited()) return Error::New(format("llama-server 結束了，請看 {}", logPath));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    http::HttpRequest req;
    req.url = p->base_ + "/health";
    http::HttpOptions o;
    o.timeout = t.llamaHealth;
    o.maxBody = 4096;
    auto res = http::httpDo(req, o);
    if (res && res->status == 200) {
      logf("AI 描述：{} 載入好了（{}，顯示卡層數 {}）", m.label, p->base_, layers);
      return p;
    }
  }
  p->cmd_->kill();
  return Error::New("模型載入太久（4 分鐘），先停");
}

Result<std::unique_ptr<describer>> llamaStart() {
  if (!llamaReady()) return Error::New("notInstalled");
  Error last;
  // The first layer count whose server becomes healthy wins. Each failure except the last is
  // logged, and the last attempt's error is returned.
  for (const char* layers : {"99", "20", "0"}) {
    auto p = llamaStartWith(layers);
    if (p) return std::unique_ptr<describer>(std::move(*p));
    last = p.error();
    if (std::string_view(layers) != "0") logf("AI 描述：顯示卡層數 {} 開不起來（{}），改少一點", layers, last.message());
  }
  return last;
}

void llamaProc::close() {
  if (cmd_) cmd_->kill();
}

SendResult llamaProc::send(const describeRequest& req) {
  SendResult out;
  std::vector<std::string> pics;
  // frames take precedence over path; a request with neither sends no picture.
  if (const json::Value* f = json::member(req, "frames"); f && f->is_array() && !f->empty()) {
    for (const auto& e : *f)
      if (e.is_string()) pics.push_back(e.get<std::string>());
  } else if (const json::Value* p = json::member(req, "path"); p && p->is_string() && !p->get<std::string>().empty()) {
    pics.push_back(p->get<std::string>());
  }
  // More than three frames keep the first, middle and last: 7 frames give indices 0, 3 and 6.
  if (pics.size() > 3) pics = {pics.front(), pics[pics.size() / 2], pics.back()};

  std::string text, name, lang;
  (void)json::getString(req, "text", text);
  (void)json::getString(req, "name", name);
  (void)json::getString(req, "lang", lang);

  json::Value user;
  std::string instructions;
  if (!text.empty()) {
    // Documents use the request's language when one is given; pictures always use lang_.
    const std::string l = lang.empty() ? lang_ : lang;
    instructions = vlm::DocInstructions(l);
    // Long documents would overflow the server's context: the beginning says
    // what a document is.
    user = vlm::DocAsk(l, name, firstGraphemes(text, kDocChars));
  } else {
    user = json::Value::array();
    user.push_back({{"type", "text"}, {"text", vlm::Ask(lang_, static_cast<int>(pics.size()))}});
    for (const auto& pic : pics) {
      auto url = llamaImage(pic);
      if (!url) {
        out.res.Err = "load: " + url.error().message();
        // ok is set so that an unreadable picture is reported as this item's error, not as the
        // server failing to answer.
        out.ok = true;
        return out;
      }
      json::Value iu = json::Value::object();
      iu["url"] = std::move(*url);
      json::Value el = json::Value::object();
      el["type"] = "image_url";
      el["image_url"] = std::move(iu);
      user.push_back(std::move(el));
    }
    instructions = vlm::Instructions(lang_);
  }

  json::Value body = json::Value::object();
  json::Value msgs = json::Value::array();
  json::Value sys = json::Value::object();
  sys["role"] = "system";
  sys["content"] = instructions;
  json::Value usr = json::Value::object();
  usr["role"] = "user";
  usr["content"] = std::move(user);
  msgs.push_back(std::move(sys));
  msgs.push_back(std::move(usr));
  body["messages"] = std::move(msgs);
  body["temperature"] = 0.2;
  body["max_tokens"] = 300;
  body["response_format"] = answerSchema();

  http::HttpRequest hr;
  hr.method = "POST";
  hr.url = base_ + "/v1/chat/completions";
  hr.headers = {{"Content-Type", "application/json"}};
  hr.body = json::encode(body);
  http::HttpOptions o;
  o.timeout = aiTiming().llamaAnswer;
  o.maxBody = kAnswerMax;
  o.redirects = http::Redirects::None;
  const auto start = Steady::now();
  auto res = http::httpDo(hr, o);
  // These two are the only returns that leave ok unset, so the caller can tell a silent server
  // apart from a bad answer.
  if (!res) {
    logf("AI 描述：模型沒有回應（{}）", res.error().message());
    return out;
  }
  if (res->bodyError) {
    logf("AI 描述：模型沒有回應（{}）", res->bodyError.message());
    return out;
  }
  out.ok = true;
  if (res->status != 200) {
    std::string b(trimSpace(res->body));
    if (b.size() > 300) b.resize(300);
    logf("AI 描述：模型回 HTTP {}：{}", res->status, b);
    out.res.Err = format("http {}", res->status);
    return out;
  }
  std::string content;
  bool haveChoice = false;
  if (auto v = json::parse(res->body); v && v->is_object()) {
    if (const json::Value* ch = json::member(*v, "choices"); ch && ch->is_array() && !ch->empty()) {
      haveChoice = true;
      if (const json::Value* msg = json::member((*ch)[0], "message"); msg && msg->is_object())
        (void)json::getString(*msg, "content", content);
    }
  }
  // No choices gives Err empty. A choice without string content parses to nothing and also ends as
  // empty at the last check.
  if (!haveChoice) {
    out.res.Err = "empty";
    return out;
  }
  ParsedCaption pc = llamaParse(content);
  out.res.Caption = pc.caption;
  out.res.Tags = pc.tags;
  out.res.MS = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
  if (pc.caption.empty() && pc.tags.empty()) out.res.Err = "empty";
  return out;
}

}  // namespace lk::connect
