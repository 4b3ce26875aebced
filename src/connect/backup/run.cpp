/*
 * Runs the backup loop. One thread, started once, waits deps_.first and then calls runAll on every
 * pass, sleeping up to kLoopEvery or until woken. runAll copies the server list and calls run for
 * each linked server with folders that has Auto on or a pending "now" flag. run fetches usage,
 * scans the folders, asks the server in batches which files it needs, then lets kUploadWorkers
 * threads take files from a shared Run under its lock until the list ends, a fatal error, an
 * unlink or stop. The key is read again before every call, so an unlinked or removed server is
 * sent nothing more.
 */
#include "connect/backup/run.h"

#include <mutex>
#include <thread>

#include "base/thread_start.h"
#include "connect/backup/scan.h"
#include "connect/backup/upload.h"
#include "connect/common/log.h"

namespace lk::connect {
namespace {

const char* kMetered = "metered";  // the run's own stop by the metered rule; never leaves the run

struct usageReply {
  std::int64_t used = 0, limit = 0;
  std::string account, dir;
};

Error decodeUsage(const json::Value& v, usageReply& out) {
  // A null reply leaves usage at zero with an empty account, which run takes as "no account
  // change".
  if (v.is_null()) return {};
  if (!v.is_object()) return Error::New("json: cannot unmarshal " + std::string(json::typeName(v)) + " into usageReply");
  for (Error e : {json::getInt64(v, "used", out.used), json::getInt64(v, "limit", out.limit),
                  json::getString(v, "account", out.account), json::getString(v, "dir", out.dir)}) {
    if (e) return e;
  }
  return {};
}

Error decodeIndexes(const json::Value& v, const char* name, std::vector<std::int64_t>& out) {
  const json::Value* m = json::member(v, name);
  // A missing or null member gives no indexes; any non-integer element fails the whole reply.
  if (!m || m->is_null()) return {};
  if (!m->is_array()) {
    return Error::New(std::string("json: cannot unmarshal ") + std::string(json::typeName(*m)) + " into field " +
                      name + " of type []int64");
  }
  for (const json::Value& x : *m) {
    if (!x.is_number_integer()) {
      return Error::New(std::string("json: cannot unmarshal ") + std::string(json::typeName(x)) + " into field " +
                        name + " of type int64");
    }
    out.push_back(x.get<std::int64_t>());
  }
  return {};
}

}  // namespace

// The shared state of one run, under its own lock.
struct BackupLoop::Run {
  std::string id;
  std::mutex mu;
  std::vector<bkItem> list;
  // Index of the next file to hand out; only nextFile advances it.
  std::size_t cursor = 0;
  std::string fatal;  // the first fatal error word
  // Kept with fatal so fail() reports the error as the server sent it.
  CallError fatalErr;
  std::int64_t uploaded = 0;
  // Paths of files that failed for a non-fatal reason, passed on to deps_.fresh.
  std::set<std::string> failed;
};


// One of these words stops the whole run instead of skipping one file.
bool fatalWord(const std::string& w) {
  return w == "bkQuota" || w == "tierReadOnly" || w == "pcbkKey" || w == "offline" || w == "noUpload";
}

// Empty when the server is gone or holds no key, which every caller reads as "send nothing more".
std::string currentKey(const ServerList& list, const std::string& id) {
  auto rec = list.find(id);
  return rec && rec->Bk ? rec->Bk->Key : std::string();
}

CallError checkCall(const std::string& base, const std::string& key, const std::vector<bkItem>& items,
                    std::size_t from, std::size_t to, needReply& out) {
  json::Value arr = json::Value::array();
  for (std::size_t i = from; i < to; ++i) arr.push_back(toJSON(items[i]));
  json::Value body = json::Value::object();
  body["items"] = std::move(arr);
  // Reset first so a failed call leaves no indexes from an earlier batch.
  out = needReply{};
  return lkCall(base, key, "/rapi/pcbk/check", {}, CallBody::json(std::move(body)), [&out](const json::Value& v) {
    if (v.is_null()) return Error();
    if (!v.is_object()) return Error::New("json: cannot unmarshal " + std::string(json::typeName(v)) + " into needReply");
    if (Error e = decodeIndexes(v, "need", out.need)) return e;
    return decodeIndexes(v, "bad", out.bad);
  });
}

BackupLoop::BackupLoop(BackupDeps deps)
    : deps_(std::move(deps)), ctx_(Context::withCancel(Context::background())) {}

BackupLoop::~BackupLoop() { stop(); }

std::string BackupLoop::currentKey(const std::string& id) const { return connect::currentKey(*deps_.servers, id); }

bool BackupLoop::currentCellOK(const std::string& id) const {
  auto rec = deps_.servers->find(id);
  return rec && rec->Bk && rec->Bk->CellOK;
}

bool BackupLoop::wait(Duration d) { return deps_.clock->sleep(ctx_.get(), d) && !ctx_->done(); }

// Next file, under the run's lock: null when nothing is handed out.
const bkItem* BackupLoop::nextFile(Run& r) {
  if (!r.fatal.empty() || r.cursor >= r.list.size() || bkStopped(r.id) || ctx_->done()) return nullptr;
  // Checked at cursor kMeteredEvery, twice that and so on, never before the first file; setting
  // fatal makes every worker's next call return null.
  if (r.cursor > 0 && r.cursor % kMeteredEvery == 0 && deps_.metered() && !currentCellOK(r.id)) {
    r.fatal = kMetered;
    return nullptr;
  }
  return &r.list[r.cursor++];
}

void BackupLoop::worker(Run& r, const std::string& base) {
  // Each worker keeps its own connection across files. The lock is held only to take a file and to
  // record its result, not during the upload; the pointer stays valid because list is not changed
  // once workers start.
  UploadConn conn;
  const auto waitFn = [this](Duration d) { return wait(d); };
  for (;;) {
    const bkItem* it;
    {
      std::lock_guard lk(r.mu);
      it = nextFile(r);
    }
    if (!it) return;
    const std::string key = currentKey(r.id);
    if (key.empty()) return;  // removed (or unlinked) meanwhile: nothing more is sent
    bkSet(r.id, [&](bkStatus& st) { st.File = it->P; });
    CallError err = bkUpload(
        conn, base, key, [&](std::int64_t n) { bkSet(r.id, [n](bkStatus& st) { st.Bytes += n; }); },
        waitFn, *it);
    std::lock_guard lk(r.mu);
    if (!err) {
      std::int64_t done = ++r.uploaded;
      bkSet(r.id, [done](bkStatus& st) { st.Done = done; });
    } else if (err.lk() && fatalWord(err.lk()->Code)) {
      // Only the first fatal error is kept; those other workers hit afterwards are dropped.
      if (r.fatal.empty()) {
        r.fatal = err.lk()->Code;
        r.fatalErr = err;
      }
    } else {
      // A non-fatal error skips the file and the run goes on.
      logf("電腦備份：{} 沒傳成（{}）", it->P, err.message());
      r.failed.insert(it->P);
      bkSet(r.id, [](bkStatus& st) { st.Skipped++; });
    }
  }
}

// Maps the error word to a status: "bkQuota" to quota, "offline" to offline, "tierReadOnly" to
// readonly, "pcbkKey" to unlinked, any other word to error. For "pcbkKey" the stored key is also
// cleared, so later passes skip the server until it is linked again.
void BackupLoop::fail(const CallError& err, const server& rec) {
  std::string word = err.lk() ? err.lk()->Code : err.message();
  std::string state = "error";
  if (word == "bkQuota") {
    state = "quota";
  } else if (word == "offline") {
    state = "offline";
  } else if (word == "pcbkKey") {
    state = "unlinked";
    deps_.servers->update(rec.ID, [](server& s) {
      if (s.Bk) s.Bk->Key.clear();
    });
  } else if (word == "tierReadOnly") {
    state = "readonly";
  }
  logf("電腦備份：{} 停下來（{}）", rec.Name, word);
  bkSet(rec.ID, [&](bkStatus& st) {
    st.State = state;
    st.Err = word;
    st.File.clear();
  });
}

void BackupLoop::run(const server& rec) {
  const std::string& id = rec.ID;
  auto base = deps_.keyBase(rec);
  if (!base) {
    bkSet(id, [](bkStatus& st) { st = freshStatus("offline"); });
    return;
  }
  // Checked before any call, so on a metered network nothing is sent unless CellOK is set.
  if (deps_.metered() && !currentCellOK(id)) {
    bkSet(id, [](bkStatus& st) { st = freshStatus("metered"); });
    return;
  }

  // Every call carries the record's key as it is now. A record without one
  // was removed, joined again or unlinked since the pass copied the list:
  // the run then ends quietly and sends nothing more.
  std::string key = currentKey(id);
  if (key.empty()) return;
  usageReply usage;
  CallError err = lkCall(*base, key, "/rapi/pcbk/status", {}, CallBody::none(),
                         [&usage](const json::Value& v) { return decodeUsage(v, usage); });
  if (err) {
    fail(err, rec);
    return;
  }
  withBkMu([&](BkTables& t) { t.bkUsage[id] = bkUsagePair{usage.used, usage.limit}; });
  // An account or folder the server reports differently is copied into the record; an empty
  // account means the reply carried none.
  if (!usage.account.empty() && rec.Bk && (usage.account != rec.Bk->Account || usage.dir != rec.Bk->Dir)) {
    deps_.servers->update(id, [&](server& s) {
      if (!s.Bk) return;
      s.Bk->Account = usage.account;
      s.Bk->Dir = usage.dir;
    });
  }

  bkSet(id, [](bkStatus& st) { st = freshStatus("scanning"); });
  ScanResult scan = bkScan(rec.Bk ? rec.Bk->Folders : std::vector<std::string>{});
  const std::int64_t scanned = static_cast<std::int64_t>(scan.items.size());

  Run run;
  run.id = id;
  for (std::size_t from = 0; from < scan.items.size(); from += kCheckBatch) {
    std::size_t to = std::min(scan.items.size(), from + kCheckBatch);
    needReply need;
    key = currentKey(id);
    if (key.empty()) return;
    if (CallError e = checkCall(*base, key, scan.items, from, to, need)) {
      fail(e, rec);
      return;
    }
    // Indexes outside the batch are ignored; a repeated index names a file
    // already taken.
    std::vector<bool> taken(to - from, false);
    for (std::int64_t i : need.need) {
      if (i < 0 || static_cast<std::size_t>(i) >= to - from || taken[static_cast<std::size_t>(i)]) continue;
      taken[static_cast<std::size_t>(i)] = true;
      run.list.push_back(scan.items[from + static_cast<std::size_t>(i)]);
    }
  }

  std::int64_t totalB = 0;
  for (const bkItem& it : run.list) totalB += it.S;
  const std::int64_t total = static_cast<std::int64_t>(run.list.size());
  bkSet(id, [&](bkStatus& st) {
    st = freshStatus("uploading");
    st.Total = total;
    st.TotalB = totalB;
    // Files the scan skipped start the count; failed uploads add to it.
    st.Skipped = scan.skipped;
  });

  std::function<void()> release;
  if (!run.list.empty()) {
    logf("電腦備份：{} 要傳 {} 個檔案（{}），共掃到 {} 個", rec.Name, total, fmtSize(totalB), scanned);
    // Only a run with files keeps the computer awake; release is called by the guard declared
    // below.
    release = deps_.keepAwake();
  }
  {
    std::vector<std::thread> workers;
    workers.reserve(kUploadWorkers);
    for (int i = 0; i < kUploadWorkers; ++i) {
      // The thread holds run by reference, which holds because every worker is joined before this
      // block ends.
      auto t = startThread([this, &run, b = *base] { worker(run, b); });
      if (!t.ok()) {
        // Fewer uploads at once; with no thread at all, this one uploads.
        logf("電腦備份：少開了上傳工作（{}）", t.error().message());
        break;
      }
      workers.push_back(std::move(*t));
    }
    if (workers.empty()) worker(run, *base);
    for (auto& w : workers) w.join();
  }
  // Declared after the workers are joined, so the computer stays awake through every upload and is
  // released on every return below.
  struct Release {
    std::function<void()>& f;
    ~Release() {
      if (f) f();
    }
  } releaseAtEnd{release};

  if (bkStopped(id)) return;  // unlinked meanwhile: unlinking set the state
  if (currentKey(id).empty()) return;  // removed meanwhile
  if (ctx_->done()) return;   // the app is ending: the next start runs again
  if (run.fatal == kMetered) {
    bkSet(id, [](bkStatus& st) { st = freshStatus("metered"); });
    logf("電腦備份：換成手機熱點，先停");
    return;
  }
  if (!run.fatal.empty()) {
    fail(run.fatalErr, rec);
    return;
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->wallNow().time_since_epoch()).count();
  // Last and LastN are stored only after a run without a fatal error; LastN counts files scanned,
  // not uploaded.
  deps_.servers->update(id, [&](server& s) {
    if (!s.Bk) return;
    s.Bk->Last = now;
    s.Bk->LastN = scanned;
  });
  bkSet(id, [](bkStatus& st) {
    // The skipped count is carried over so the page still shows it after the run.
    std::int64_t skipped = st.Skipped;
    st = freshStatus("idle");
    st.Skipped = skipped;
  });
  if (!run.list.empty()) logf("電腦備份：{} 完成，傳了 {} 個", rec.Name, run.uploaded);
  // The record is read again so AIOn reflects the setting as it is now; descriptions get the whole
  // scan and the set of failed files.
  auto again = deps_.servers->find(id);
  if (again && again->Bk && again->Bk->AIOn && deps_.fresh && deps_.describesFresh && deps_.describesFresh()) {
    deps_.fresh(id, *base, scan.items, run.failed);
  }
}

void BackupLoop::runAll() {
  const std::vector<server> list = deps_.servers->list();
  for (const server& s : list) {
    if (ctx_->done()) return;
    if (!s.Bk || s.Bk->Key.empty()) continue;
    // Removed or unlinked since the copy was made (a run before it may take long).
    if (currentKey(s.ID).empty()) continue;
    bool now = false;
    // A now flag counts once and is consumed here; a stop flag left by an earlier unlink is
    // cleared before the server runs.
    withBkMu([&](BkTables& t) {
      if (auto it = t.bkNowFlags.find(s.ID); it != t.bkNowFlags.end()) {
        now = it->second;
        t.bkNowFlags.erase(it);
      }
      t.bkStopFlags.erase(s.ID);
    });
    // A server without folders is passed over without touching its status; one with Auto off and
    // no now flag shows paused only when it was idle or metered.
    if (s.Bk->Folders.empty()) continue;
    if (s.Bk->Auto || now) {
      run(s);
      continue;
    }
    bkSet(s.ID, [](bkStatus& st) {
      if (st.State == "idle" || st.State == "metered") st.State = "paused";
    });
  }
}

void BackupLoop::start() {
  // A second start, or a start after stop, does nothing.
  if (thread_.joinable() || ctx_->done()) return;
  auto t = startThread([this] {
    if (!wait(deps_.first)) return;
    while (!ctx_->done()) {
      runAll();
      // Returns early when kicked or when ctx_ is cancelled, otherwise after kLoopEvery.
      deps_.wake->waitFor(ctx_.get(), kLoopEvery, *deps_.clock);
    }
  });
  if (!t.ok()) {
    // Started once, at start-up: backups stay off until the next start.
    logf("電腦備份：開不起來（{}）", t.error().message());
    return;
  }
  thread_ = std::move(*t);
}

void BackupLoop::stop() {
  // Cancelling ends the loop's waits and makes workers take no more files; the join then waits for
  // the current run to return.
  ctx_->cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace lk::connect
