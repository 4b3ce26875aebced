/*
 * Speaks the describer program's line protocol. Each request goes to the child's input as one JSON
 * line, and one JSON line read back is turned leniently into an aiResult. appleStart starts the
 * child with both pipes, send then drives it one request at a time, and close ends its input and
 * kills it if it has not ended within the grace period. describeTwice works on any describer and
 * sends a second time only when the first answer is a refusal without a caption.
 */
#include "connect/describe/describer.h"

#include "base/text.h"
#include "connect/common/log.h"
#include "connect/describe/engine.h"
#include "connect/describe/timing.h"

namespace lk::connect {

aiResult parseAiResult(std::string_view line) {
  aiResult r;
  auto v = json::parse(line);
  if (!v || !v->is_object()) return r;
  // A member of another type is skipped, the others still count.
  (void)json::getString(*v, "caption", r.Caption);
  (void)json::getString(*v, "tags", r.Tags);
  (void)json::getString(*v, "err", r.Err);
  (void)json::getString(*v, "note", r.Note);
  if (const json::Value* ms = json::member(*v, "ms"); ms && ms->is_number()) {
    // A float value is cut toward zero, so 12.9 becomes 12.
    r.MS = ms->is_number_float() ? static_cast<std::int64_t>(ms->get<double>()) : ms->get<std::int64_t>();
  }
  return r;
}

Result<std::unique_ptr<describer>> appleStart() {
  auto p = std::make_unique<aiProc>();
  ChildOptions opt;
  opt.pipeIn = true;
  opt.pipeOut = true;
  if (Error e = p->cmd_.start({aiTool()}, opt)) return e;
  return std::unique_ptr<describer>(std::move(p));
}

SendResult aiProc::send(const describeRequest& req) {
  SendResult out;
  // When the write fails nothing is read, and ok stays false.
  if (cmd_.writeAll(json::encode(req) + "\n")) return out;
  std::string line;
  switch (cmd_.readLine(line, kLineBuffer, aiTiming().answerLimit)) {
    case Child::LineStatus::TimedOut:
      // A child that misses the answer limit is killed, and ok stays false.
      cmd_.kill();
      return out;
    case Child::LineStatus::NoLine:
      return out;
    case Child::LineStatus::Line:
      break;
  }
  out.res = parseAiResult(line);
  out.ok = true;
  return out;
}

void aiProc::close() {
  if (closed_) return;
  closed_ = true;
  cmd_.closeIn();
  if (!cmd_.waitExit(aiTiming().closeGrace)) cmd_.kill();
}

bool isRefusal(const std::string& text) {
  std::string l = asciiLower(text);
  return l.find("guardrail") != std::string::npos || l.find("unsafe") != std::string::npos;
}

TwiceResult describeTwice(describer& d, const describeRequest& req, const std::string& name) {
  SendResult first = d.send(req);
  // A failed send, an answer with a caption, or a note that is not a refusal all end here with the
  // first answer and refused false.
  if (!first.ok || !first.res.Caption.empty() || !isRefusal(first.res.Note)) {
    return {first.res, false, first.ok};
  }
  SendResult second = d.send(req);
  if (!second.ok) return {first.res, false, false};
  if (!second.res.Caption.empty()) {
    logf("AI 描述：{} 第一次被拒絕，第二次寫出來了", name);
    return {second.res, false, true};
  }
  // The second answer keeps its own keywords, and takes the first answer's only when it has none.
  if (second.res.Tags.empty()) second.res.Tags = first.res.Tags;
  logf("AI 描述：{} 兩次都被 Apple Intelligence 拒絕（{}），只送關鍵字", name, second.res.Note);
  return {second.res, true, true};
}

}  // namespace lk::connect
