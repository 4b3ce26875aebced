/*
 * Runs the background description thread. Each turn walks the servers that have backups and
 * descriptions on. For each one, freshPass describes the items that server just backed up, batches
 * the captions, posts them and records what was accepted. queuePass then reports whether more work
 * remains, which shortens the next wait. Fresh lists are handed over through fresh_ under
 * freshMu_, the done map is guarded by aiMu, and stop flags live in the backup tables.
 */
#include "connect/describe/loop.h"

#include <map>
#include <mutex>

#include "base/thread_start.h"
#include "connect/common/log.h"
#include "connect/describe/describer.h"
#include "connect/describe/engine.h"
#include "connect/describe/state.h"
#include "connect/link/homecall.h"

namespace lk::connect {
namespace {

// Waiting captions are posted once 20 have gathered, and whatever remains is posted at the end of
// the pass.
constexpr std::size_t kFlushAt = 20;
constexpr std::size_t kPowerEvery = 20;

// One waiting result and the item behind it.
struct Waiting {
  json::Value cap;
  bkItem item;
};

}  // namespace

// Allocated once and never freed, so it outlives every static destructor.
WakeSignal& aiWake() {
  static auto* w = new WakeSignal;
  return *w;
}
void aiKick() { aiWake().send(); }

// Either a backup stop or a description stop for the server counts.
bool aiStopped(const std::string& id) {
  bool stopped = false;
  withBkMu([&](BkTables& t) {
    auto a = t.bkStopFlags.find(id);
    auto b = t.aiStopFlags.find(id);
    stopped = (a != t.bkStopFlags.end() && a->second) || (b != t.aiStopFlags.end() && b->second);
  });
  return stopped;
}

void AiLoop::freshPass(const aiFreshItems& fresh, const server& rec) {
  if (!aiAvail().ok) return;
  const std::string id = rec.ID;
  const std::string by = aiBy();
  DoneMap* done = aiDoneLoad(deps_.dataDir, id);
  std::vector<bkItem> todo;
  {
    std::lock_guard lk(aiMu());
    for (const auto& it : fresh.items) {
      const std::string ext = fileExt(it.P);
      if (!isPhotoExt(ext) && !isVideoExt(ext)) continue;
      if (fresh.failed.count(it.P)) continue;
      auto d = done->find(it.P);
      // The done map holds the M each path had when last handled, with a missing entry counting as
      // 0. An item is skipped only when its M matches, so a changed M brings it back.
      if ((d == done->end() ? 0 : d->second) == it.M) continue;
      todo.push_back(it);
    }
  }
  if (todo.empty()) return;
  if (!deps_.onAC()) {
    logf("AI 描述：{} 還有 {} 個，用電池時先不做", rec.Name, todo.size());
    return;
  }
  auto started = aiStart();
  if (!started) {
    logf("AI 描述：開不起來（{}）", started.error().message());
    return;
  }
  std::unique_ptr<describer> d = std::move(*started);
  std::function<void()> release = deps_.keepAwake ? deps_.keepAwake() : std::function<void()>();
  logf("AI 描述：{} 這台剛備份的 {} 個，開始", rec.Name, todo.size());
  aiSet(id, [](aiStat& s) {
    s.State = "running";
    s.Done = 0;
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string key = rec.Bk ? rec.Bk->Key : "";

  std::vector<Waiting> waiting;
  // Returns false when the post fails, keeping the batch for the final flush. Paths the server
  // lists under missing are not marked done, so a later pass offers them again; the rest are added
  // to AICount.
  auto flush = [&]() -> bool {
    if (waiting.empty()) return true;
    json::Value items = json::Value::array();
    for (const auto& w : waiting) items.push_back(w.cap);
    json::Value body = json::Value::object();
    body["items"] = std::move(items);
    body["by"] = by;
    json::Value answer;
    CallError err = lkCall(fresh.base, key, "/rapi/pcbk/aicap", {}, CallBody::json(std::move(body)), &answer);
    if (err) {
      logf("AI 描述：送不出去（{}），下次再送", err.message());
      return false;
    }
    std::set<std::string> missing;
    std::vector<std::string> list;
    if (answer.is_object() && !json::getStringList(answer, "missing", list)) missing.insert(list.begin(), list.end());
    std::int64_t count = 0;
    {
      std::lock_guard lk(aiMu());
      for (const auto& w : waiting) {
        if (missing.count(w.item.P)) continue;
        (*done)[w.item.P] = w.item.M;
        ++count;
      }
    }
    aiDoneSave(deps_.dataDir, id);
    if (count > 0) {
      deps_.servers->update(id, [count](server& s) {
        if (s.Bk) s.Bk->AICount += count;
      });
    }
    waiting.clear();
    return true;
  };

  std::int64_t written = 0;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    const bkItem& it = todo[i];
    if (aiStopped(id)) break;
    // Power is rechecked every 20 items, at i = 20, 40 and so on; the first item relies on the
    // check made before starting.
    if (i > 0 && i % kPowerEvery == 0 && !deps_.onAC()) {
      logf("AI 描述：拔掉電源了，先停（寫了 {} 個）", written);
      break;
    }
    describeRequest req = json::Value::object();
    req["id"] = "1";
    req["path"] = it.full;
    req["video"] = isVideoExt(fileExt(it.P));
    TwiceResult r = describeTwice(*d, req, it.P);
    if (!r.ok) {
      logf("AI 描述：模型沒有回應，先停");
      break;
    }
    ++written;
    // Results with text go to the server. An error with neither caption nor tags is only marked
    // done locally, so that item is not retried until its M changes.
    if (r.res.Err.empty() || !r.res.Caption.empty() || !r.res.Tags.empty()) {
      json::Value cap = json::Value::object();
      cap["p"] = it.P;
      cap["caption"] = r.res.Caption;
      cap["tags"] = r.res.Tags;
      if (r.refused) cap["refused"] = true;
      waiting.push_back({std::move(cap), it});
    } else {
      logf("AI 描述：{} 寫不出來（{}）", it.P, r.res.Err);
      std::lock_guard lk(aiMu());
      (*done)[it.P] = it.M;
    }
    aiSet(id, [&](aiStat& s) { s.Done = written; });
    // A failed post ends the pass; the final flush below tries once more.
    if (waiting.size() >= kFlushAt && !flush()) break;
  }
  (void)flush();
  aiDoneSave(deps_.dataDir, id);
  if (written > 0) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logf("AI 描述：{} 這輪寫了 {} 個，平均 {:.1f} 秒一個", rec.Name, written, secs / static_cast<double>(written));
  }
  aiSet(id, [](aiStat& s) { s.State = "idle"; });
  if (release) release();
  d->close();
}

std::optional<aiFreshItems> AiLoop::takeFresh(const std::string& id) {
  std::lock_guard lk(freshMu_);
  auto it = fresh_.find(id);
  if (it == fresh_.end()) return std::nullopt;
  aiFreshItems f = std::move(it->second);
  fresh_.erase(it);
  return f;
}

void AiLoop::storeFresh(const std::string& id, aiFreshItems fresh) {
  {
    std::lock_guard lk(freshMu_);
    fresh_[id] = std::move(fresh);
  }
  deps_.wake->send();
}

bool AiLoop::runAll() {
  bool more = false;
  const std::vector<server> list = deps_.servers->list();
  for (const server& s : list) {
    if (ctx_->done()) break;
    if (!s.Bk || s.Bk->Key.empty() || !s.Bk->AIOn) continue;
    // A stop left from an earlier pass is cleared first, so it does not block this one.
    withBkMu([&](BkTables& t) { t.aiStopFlags.erase(s.ID); });
    if (auto fresh = takeFresh(s.ID)) freshPass(*fresh, s);
    // The server is looked up again after the pass, so a description switch turned off or a stop
    // raised meanwhile skips queuing.
    auto again = deps_.servers->find(s.ID);
    if (!again || !again->Bk || !again->Bk->AIOn || aiStopped(s.ID)) continue;
    auto base = deps_.keyBase(*again);
    if (deps_.queuePass(base ? *base : std::string(), *again)) more = true;
  }
  return more;
}

AiLoop::AiLoop(AiLoopDeps deps) : deps_(std::move(deps)), ctx_(Context::withCancel(Context::background())) {}

AiLoop::~AiLoop() { stop(); }

void AiLoop::start() {
  // Once stopped, the context stays cancelled, so calling start after stop does nothing.
  if (thread_.joinable() || ctx_->done()) return;
  auto t = startThread([this] { run(); });
  if (!t.ok()) {
    // Started once, at start-up: descriptions stay off until the next start.
    logf("AI 描述：開不起來（{}）", t.error().message());
    return;
  }
  thread_ = std::move(*t);
}

void AiLoop::stop() {
  ctx_->cancel();
  // Joining from the loop's own thread would wait on itself, so in that case stop only cancels.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AiLoop::run() {
  const Context* ctx = ctx_.get();
  // A kick during the first wait does not bring the first turn forward.
  if (!deps_.clock->sleep(ctx, deps_.first)) return;
  while (!ctx->done()) {
    const bool more = runAll();
    std::function<void()> release;
    // While more work is queued, the machine is kept awake through the shorter wait.
    if (more && deps_.keepAwake) release = deps_.keepAwake();
    deps_.wake->waitFor(ctx, more ? deps_.more : deps_.every, *deps_.clock);
    if (release) release();
  }
}

}  // namespace lk::connect
