/*
 * Serves the page's backup view and actions for one server. bkView copies the status, usage and
 * clean-up job under withBkMu, then adds the record's backup settings. bkAPI decodes the body
 * once, resolves the server, then dispatches on the path to the link, folder, clean-up and
 * description functions. The description hooks sit in one process-wide slot guarded by aiMu, and
 * each call copies them out first. registerBackupAPI installs both entry points and bkSuggest into
 * the page's hooks.
 */
#include "connect/backup_api.h"

#include <mutex>

#include "connect/api.h"
#include "connect/backup_link.h"
#include "connect/backup_platform.h"
#include "connect/backup_state.h"
#include "connect/free_space.h"
#include "connect/log.h"

namespace lk::connect {
namespace {

// Guards the hook slot: aiHooks takes no lock itself, so reads go through currentAI and writes
// through setBkAIHooks.
std::mutex aiMu;
BkAIHooks& aiHooks() {
  // Allocated on first use and never freed, so no destructor runs at exit.
  static auto* h = new BkAIHooks;
  return *h;
}
// Returns a copy, so callers run the hooks without holding aiMu.
BkAIHooks currentAI() {
  std::lock_guard lk(aiMu);
  return aiHooks();
}

struct bkRequest {
  std::string id, path;
  bool on = false;
  std::int64_t days = 0;
};

// Members of the wrong type read as absent.
bkRequest decodeRequest(const json::Value& body) {
  // Absent members keep these defaults: empty id and path, on false, days 0.
  bkRequest r;
  (void)json::getString(body, "id", r.id);
  (void)json::getString(body, "path", r.path);
  (void)json::getBool(body, "on", r.on);
  (void)json::getInt64(body, "days", r.days);
  return r;
}

// Tells an absent or non-boolean member (nullopt) apart from an explicit false, so "opt" changes
// only the settings the body names.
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

Error setOptions(const server& rec, const json::Value& body) {
  std::optional<bool> autoOn = optionalBool(body, "auto"), cellOK = optionalBool(body, "cellOK");
  bool logged = false, autoValue = false;
  // A server without backup settings is left untouched and nothing is logged; the log line is
  // written after updServer returns.
  updServer(rec.ID, [&](server& s) {
    if (!s.Bk) return;
    if (autoOn) {
      s.Bk->Auto = *autoOn;
      logged = true;
      autoValue = *autoOn;
    }
    if (cellOK) s.Bk->CellOK = *cellOK;
  });
  if (logged) logf("電腦備份：自動備份{}（{}）", autoValue ? "打開" : "關掉", rec.Name);
  // Runs whether or not anything changed: a paused or metered state returns to idle and the loop
  // is woken to re-evaluate.
  bkSet(rec.ID, [](bkStatus& st) {
    if (st.State == "paused" || st.State == "metered") st.State = "idle";
  });
  bkKick();
  return {};
}

}  // namespace

void setBkAIHooks(BkAIHooks hooks) {
  std::lock_guard lk(aiMu);
  aiHooks() = std::move(hooks);
}

json::Value bkView(const std::string& id) {
  auto rec = findServer(id);
  bkStatus st;
  std::optional<bkUsagePair> usage;
  std::optional<json::Value> clean;
  withBkMu([&](BkTables& t) {
    // With no entry in the tables, st stays a default bkStatus, so a missing or unlinked server
    // still reports a status.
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
  // Linked means a key is stored, not merely that settings exist.
  v["linked"] = !b.Key.empty();
  v["dir"] = b.Dir;
  v["folders"] = b.Folders;
  v["last"] = b.Last;
  v["lastN"] = b.LastN;
  v["st"] = toJSON(st);
  v["account"] = b.Account;
  // Paused is the inverse of Auto.
  v["paused"] = !b.Auto;
  v["cellOK"] = b.CellOK;
  v["keep"] = b.Keep;
  if (usage) {
    v["used"] = usage->used;
    v["limit"] = usage->limit;
  }
  if (clean) v["clean"] = std::move(*clean);
  // The ai member appears only when a view hook is set and returns a value.
  if (auto ai = currentAI(); ai.view) {
    if (auto a = ai.view(*rec)) v["ai"] = std::move(*a);
  }
  return v;
}

Result<json::Value> bkAPI(const std::string& path, const json::Value& body) {
  bkRequest req = decodeRequest(body);
  auto rec = findServer(req.id);
  // Every route needs a known server, so an unknown id fails before the path is examined.
  if (!rec) return Error::New("noServer");
  const std::string& id = rec->ID;
  // Copied once, so every route of this call sees the same hooks.
  BkAIHooks ai = currentAI();

  if (path == "/api/bk/ai") {
    updServer(id, [&](server& s) {
      if (s.Bk) s.Bk->AIOn = req.on;
    });
    if (req.on) {
      if (ai.kick) ai.kick();
    } else {
      withBkMu([&](BkTables& t) { t.aiStopFlags[id] = true; });
    }
    return ok();
  }
  if (path == "/api/bk/add") {
    if (Error e = bkAddFolder(id, req.path)) return e;
    return ok();
  }
  if (path == "/api/bk/del") {
    Error e = bkSetFolders(id, [&](std::vector<std::string>& folders) {
      // Removes every entry equal to the path; a path not in the list leaves it unchanged and
      // still answers ok.
      std::erase(folders, req.path);
      return Error();
    });
    if (e) return e;
    return ok();
  }
  if (path == "/api/bk/now") {
    // The flag is set before the wake-up, so the woken loop can already see it.
    withBkMu([&](BkTables& t) { t.bkNowFlags[id] = true; });
    bkKick();
    return ok();
  }
  if (path == "/api/bk/off") {
    bkOff(id);
    return ok();
  }
  if (path == "/api/bk/opt") {
    if (Error e = setOptions(*rec, body)) return e;
    return ok();
  }
  if (path == "/api/bk/link") {
    if (Error e = bkLink(id)) return e;
    return ok();
  }
  if (path == "/api/bk/pick") {
    std::string chosen = bkPlatform()->pickFolder();
    // An empty choice means the panel was cancelled: answers ok false and adds nothing.
    if (chosen.empty()) return ok(false);
    if (Error e = bkAddFolder(id, chosen)) return e;
    json::Value v = ok();
    v["path"] = chosen;
    return v;
  }
  if (path == "/api/bk/redo") {
    // Without a redo hook the route is answered as an unknown action.
    if (!ai.redo) return Error::New("badAction");
    auto n = ai.redo(id);
    if (!n) return n.error();
    json::Value v = ok();
    v["n"] = *n;
    return v;
  }
  if (path == "/api/bk/cancel") {
    bkSet(id, [](bkStatus& st) {
      // Only a linking attempt is reset; any other state stays as it is.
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

void registerBackupAPI() {
  updateApiHooks([](ApiHooks& h) {
    h.bkView = [](const std::string& id) { return bkView(id); };
    h.bkAPI = [](const std::string& path, const json::Value& body) { return bkAPI(path, body); };
    h.bkSuggest = [] { return bkSuggest(); };
  });
}

}  // namespace lk::connect
