/*
 * Serves the backup part of the page. view() merges a server's stored backup settings with the
 * live status, usage and free-space job, read together under bkMu, and api() sends each "/api/bk/"
 * route to the linking, folder, free-space or description helpers. Long work runs as tasks in
 * tasks_ under the cancellable ctx_. stop() installs a fresh context before cancelling the old one
 * and joining, so later requests can spawn again. Wake-ups go through kick, which uses bkKick when
 * the deps leave kick empty.
 */
#include "connect/backup/api.h"

#include "connect/backup/free_space.h"
#include "connect/backup/link.h"
#include "connect/backup/state.h"
#include "connect/common/log.h"

namespace lk::connect {
namespace {

// The fields any route may read; members the body lacks keep these defaults (empty strings, false,
// 0).
struct bkRequest {
  std::string id, path;
  bool on = false;
  std::int64_t days = 0;
};

// Members of the wrong type read as absent.
bkRequest decodeRequest(const json::Value& body) {
  // Errors are dropped, so a route sees defaults: "/api/bk/add" without a path passes "" to
  // addFolder, which cleans it to "." and answers "noFolder".
  bkRequest r;
  (void)json::getString(body, "id", r.id);
  (void)json::getString(body, "path", r.path);
  (void)json::getBool(body, "on", r.on);
  (void)json::getInt64(body, "days", r.days);
  return r;
}

// Unlike decodeRequest, tells a missing or non-boolean member (nullopt) apart from false, so
// "/api/bk/opt" changes only the options the body names.
std::optional<bool> optionalBool(const json::Value& body, const char* name) {
  const json::Value* m = json::member(body, name);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

json::Value ok(bool v = true) {
  json::Value o = json::Value::object();
  o["ok"] = v;
  return o;
}

}  // namespace

BackupPage::BackupPage(BackupPageDeps deps) : d_(std::move(deps)), ctx_(Context::withCancel(Context::background())) {
  // A caller may set clock to null; restoring the default here means every later sleep and wallNow
  // has a clock.
  if (!d_.clock) d_.clock = &realClock();
}

BackupPage::~BackupPage() { stop(); }

void BackupPage::stop() {
  ContextPtr old;
  {
    std::lock_guard lk(ctxMu_);
    old = ctx_;
    // The replacement is installed before the old context is cancelled, so a link() reading ctx_
    // from now on gets a live context.
    ctx_ = Context::withCancel(Context::background());
  }
  old->cancel();
  // Joins every task, including those started under the old context.
  tasks_.wait();
}

Error BackupPage::spawn(std::function<void()> fn) { return tasks_.spawn(std::move(fn)); }

// False either when the clock's wait is cut short or when ctx was cancelled, so a poller ends on
// stop() even if the wait itself reports success.
bool BackupPage::sleep(const ContextPtr& ctx, Duration d) { return d_.clock->sleep(ctx.get(), d) && !ctx->done(); }

void BackupPage::kick() {
  if (d_.kick) d_.kick();
  else bkKick();
}

namespace {

// Only a record with backup settings takes the options, and a log line is written only when "auto"
// was given. A paused or metered status is reset to idle and the loop woken, so the next pass
// decides again under the new options.
Error setOptions(ServerList& servers, const server& rec, const json::Value& body, const std::function<void()>& kick) {
  std::optional<bool> autoOn = optionalBool(body, "auto"), cellOK = optionalBool(body, "cellOK");
  bool logged = false, autoValue = false;
  servers.update(rec.ID, [&](server& s) {
    if (!s.Bk) return;
    if (autoOn) {
      s.Bk->Auto = *autoOn;
      logged = true;
      autoValue = *autoOn;
    }
    if (cellOK) s.Bk->CellOK = *cellOK;
  });
  if (logged) logf("電腦備份：自動備份{}（{}）", autoValue ? "打開" : "關掉", rec.Name);
  bkSet(rec.ID, [](bkStatus& st) {
    if (st.State == "paused" || st.State == "metered") st.State = "idle";
  });
  kick();
  return {};
}

}  // namespace

// An unknown id or a record without settings still answers "linked": false with whatever status
// the tables hold (a default bkStatus when none). Otherwise "linked" means a key was claimed,
// "paused" is the inverse of Auto, and used/limit appear only once a status call stored usage.
json::Value BackupPage::view(const std::string& id) {
  auto rec = d_.servers->find(id);
  bkStatus st;
  std::optional<bkUsagePair> usage;
  std::optional<json::Value> clean;
  // The three tables are read in one locked pass so status, usage and job belong to the same
  // moment.
  withBkMu([&](BkTables& t) {
    if (auto it = t.bkStatuses.find(id); it != t.bkStatuses.end()) st = it->second;
    if (auto it = t.bkUsage.find(id); it != t.bkUsage.end()) usage = it->second;
    if (auto it = t.cleanJobs.find(id); it != t.cleanJobs.end()) clean = toJSON(it->second);
  });
  json::Value v = json::Value::object();
  if (!rec || !rec->Bk) {
    v["linked"] = false;
    v["st"] = toJSON(st);
    return v;
  }
  const bkConf& b = *rec->Bk;
  v["linked"] = !b.Key.empty();
  v["dir"] = b.Dir;
  v["folders"] = b.Folders;
  v["last"] = b.Last;
  v["lastN"] = b.LastN;
  v["st"] = toJSON(st);
  v["account"] = b.Account;
  v["paused"] = !b.Auto;
  v["cellOK"] = b.CellOK;
  v["keep"] = b.Keep;
  if (usage) {
    v["used"] = usage->used;
    v["limit"] = usage->limit;
  }
  if (clean) v["clean"] = std::move(*clean);
  if (d_.ai.view) {
    if (auto a = d_.ai.view(*rec)) v["ai"] = std::move(*a);
  }
  return v;
}

Result<json::Value> BackupPage::api(const std::string& path, const json::Value& body) {
  bkRequest req = decodeRequest(body);
  // The server is looked up first, so every route, even an unknown one, answers "noServer" for a
  // missing server before "badAction".
  auto rec = d_.servers->find(req.id);
  if (!rec) return Error::New("noServer");
  const std::string& id = rec->ID;
  const BkAIHooks& ai = d_.ai;

  if (path == "/api/bk/ai") {
    d_.servers->update(id, [&](server& s) {
      if (s.Bk) s.Bk->AIOn = req.on;
    });
    if (req.on) {
      if (ai.kick) ai.kick();
    } else {
      // Turning descriptions off only raises a stop flag for the description work to notice;
      // nothing is woken.
      withBkMu([&](BkTables& t) { t.aiStopFlags[id] = true; });
    }
    return ok();
  }
  if (path == "/api/bk/add") {
    if (Error e = addFolder(id, req.path)) return e;
    return ok();
  }
  if (path == "/api/bk/del") {
    Error e = setFolders(id, [&](std::vector<std::string>& folders) {
      // Removing a path that is not listed succeeds and leaves the list as it was; an unlinked
      // server still gets "notLinked".
      std::erase(folders, req.path);
      return Error();
    });
    if (e) return e;
    return ok();
  }
  if (path == "/api/bk/now") {
    // The flag lets runAll run this server once even with Auto off.
    withBkMu([&](BkTables& t) { t.bkNowFlags[id] = true; });
    kick();
    return ok();
  }
  if (path == "/api/bk/off") {
    off(id);
    return ok();
  }
  if (path == "/api/bk/opt") {
    if (Error e = setOptions(*d_.servers, *rec, body, [this] { kick(); })) return e;
    return ok();
  }
  if (path == "/api/bk/link") {
    if (Error e = link(id)) return e;
    return ok();
  }
  if (path == "/api/bk/pick") {
    std::string chosen = d_.pickFolder();
    // A cancelled picker gives "", answered as {"ok": false} rather than as an error.
    if (chosen.empty()) return ok(false);
    if (Error e = addFolder(id, chosen)) return e;
    json::Value v = ok();
    v["path"] = chosen;
    return v;
  }
  if (path == "/api/bk/redo") {
    if (!ai.redo) return Error::New("badAction");
    auto n = ai.redo(id);
    if (!n) return n.error();
    json::Value v = ok();
    v["n"] = *n;
    return v;
  }
  if (path == "/api/bk/cancel") {
    // Only a linking status is reset; the poller sees the change through isLinking at its next
    // turn and ends.
    bkSet(id, [](bkStatus& st) {
      if (st.State == "linking") st = freshStatus("idle");
    });
    return ok();
  }
  if (path == "/api/bk/aimodel") {
    std::string model;
    (void)json::getString(body, "model", model);
    if (!ai.model) return Error::New("badAction");
    if (Error e = ai.model(model)) return e;
    return ok();
  }
  if (path == "/api/bk/cleanscan") {
    if (Error e = cleanScan(id, req.days)) return e;
    return ok();
  }
  if (path == "/api/bk/cleando") {
    if (Error e = cleanDo(id)) return e;
    return ok();
  }
  if (path == "/api/bk/cleanclose") {
    cleanClose(id);
    return ok();
  }
  return Error::New("badAction");
}

}  // namespace lk::connect
