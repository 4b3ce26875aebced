/*
 * Finds a server's old, already backed-up photos and videos and moves them to the Trash on
 * request. cleanScan stores a busy cleanJob with a fresh serial and spawns search, which scans the
 * folders, keeps media older than the cut-off, asks the server in batches which of them it holds
 * and stores the confirmed list; cleanDo hands that list to moveAll. Both tasks write back through
 * onJob, which drops their results when the job was closed or replaced meanwhile, so the serial
 * ties each task to the job it was started for.
 */
#include "connect/backup/free_space.h"

#include <atomic>
#include <ctime>
#include <map>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "connect/backup/api.h"
#include "connect/backup/run.h"
#include "connect/backup/scan.h"
#include "connect/common/log.h"
#include "connect/common/servers.h"
#include "connect/link/homecall.h"

namespace lk::connect {
namespace {

const std::set<std::string, std::less<>>& photoExts() {
  static const std::set<std::string, std::less<>> s = {".jpg", ".jpeg", ".heic", ".heif", ".png", ".webp",
                                                       ".tif", ".tiff", ".gif",  ".bmp",  ".dng", ".cr2",
                                                       ".cr3", ".nef",  ".arw",  ".raf",  ".orf", ".rw2"};
  return s;
}
const std::set<std::string, std::less<>>& videoExts() {
  static const std::set<std::string, std::less<>> s = {".mov", ".mp4", ".m4v", ".3gp"};
  return s;
}

// Only the last path element is searched for a dot: "x/IMG.JPG" gives ".jpg", "x/.hidden" gives
// ".hidden", and "a.b/c" gives "".
std::string ending(std::string_view p) {
  std::string_view last = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return asciiLower(last.substr(dot));
}

std::uint64_t nextSerial() {
  // Atomic and shared by all servers, so concurrent scans still get distinct serials; the first
  // one handed out is 1.
  static std::atomic<std::uint64_t> n{0};
  return ++n;
}

// Runs f on the server's job when it is still the job with that serial.
void onJob(const std::string& id, std::uint64_t serial, const std::function<void(cleanJob&)>& f) {
  withBkMu([&](BkTables& t) {
    auto it = t.cleanJobs.find(id);
    if (it != t.cleanJobs.end() && it->second.serial == serial) f(it->second);
  });
}

}  // namespace

bool isPhoto(std::string_view p) { return photoExts().count(ending(p)) > 0; }
bool isVideo(std::string_view p) { return videoExts().count(ending(p)) > 0; }
bool allowedAge(std::int64_t d) { return d == 90 || d == 180 || d == 365 || d == 730; }

// Subtracts whole days from the day of month and lets mktime normalise, so the local clock time is
// kept across month ends; tm_isdst = -1 lets mktime pick the offset of the target date. E.g. 90
// days before 15 May 10:00 sets mday to -75, which normalises to 14 February 10:00 in a non-leap
// year.
std::int64_t cutoffBefore(std::int64_t now, std::int64_t days) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= static_cast<int>(days);
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

Error BackupPage::cleanScan(const std::string& id, std::int64_t days) {
  auto rec = d_.servers->find(id);
  if (!rec || !rec->Bk || rec->Bk->Key.empty()) return Error::New("notLinked");
  if (!allowedAge(days)) return Error::New("badAction");
  bool running = false;
  // A scan that arrives while another is busy returns success and starts nothing; otherwise any
  // earlier job of the server is replaced.
  std::uint64_t serial = nextSerial();
  withBkMu([&](BkTables& t) {
    auto it = t.cleanJobs.find(id);
    if (it != t.cleanJobs.end() && it->second.busy) {
      running = true;
      return;
    }
    cleanJob j;
    j.days = days;
    j.busy = true;
    j.serial = serial;
    t.cleanJobs[id] = std::move(j);
  });
  if (running) return {};
  // The chosen age is saved as Keep so the page can offer it again.
  d_.servers->update(id, [days](server& s) {
    if (s.Bk) s.Bk->Keep = days;
  });
  // The task gets its own copy of the record, so later edits to the server list do not reach the
  // running search.
  if (Error e = spawn([this, r = *rec, days, serial] { search(r, days, serial); })) {
    // No search: the job goes, so that it shows no empty result.
    withBkMu([&](BkTables& t) {
      auto it = t.cleanJobs.find(id);
      if (it != t.cleanJobs.end() && it->second.serial == serial) t.cleanJobs.erase(it);
    });
    return e;
  }
  return {};
}

Error BackupPage::cleanDo(const std::string& id) {
  std::vector<bkItem> files;
  std::uint64_t serial = 0;
  bool ok = false;
  withBkMu([&](BkTables& t) {
    auto it = t.cleanJobs.find(id);
    if (it == t.cleanJobs.end() || it->second.busy || it->second.files.empty()) return;
    // Marked busy under the lock before spawning, so a second cleanDo or cleanScan sees it and
    // starts nothing; the files are copied out so moveAll works without the lock.
    it->second.busy = true;
    files = it->second.files;
    serial = it->second.serial;
    ok = true;
  });
  if (!ok) return Error::New("badAction");
  if (Error e = spawn([this, id, f = std::move(files), serial]() mutable { moveAll(id, std::move(f), serial); })) {
    onJob(id, serial, [](cleanJob& j) { j.busy = false; });  // its files stay for another try
    return e;
  }
  return {};
}

void BackupPage::cleanClose(const std::string& id) {
  withBkMu([&](BkTables& t) { t.cleanJobs.erase(id); });
}

void BackupPage::search(const server& rec, std::int64_t days, std::uint64_t serial) {
  const std::string& id = rec.ID;
  auto base = d_.keyBase(rec);
  // Each failure clears busy and stores an error word, leaving the job with no files.
  if (!base) {
    onJob(id, serial, [](cleanJob& j) {
      j.busy = false;
      j.err = "offline";
    });
    return;
  }
  ScanResult scan = bkScan(rec.Bk ? rec.Bk->Folders : std::vector<std::string>{});
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(d_.clock->wallNow().time_since_epoch()).count();
  const std::int64_t cutoff = cutoffBefore(now, days);
  std::vector<bkItem> old;
  for (bkItem& it : scan.items)
    if ((isPhoto(it.P) || isVideo(it.P)) && it.M < cutoff) old.push_back(std::move(it));

  std::vector<bkItem> confirmed;
  for (std::size_t from = 0; from < old.size(); from += kCheckBatch) {
    std::size_t to = std::min(old.size(), from + kCheckBatch);
    needReply r;
    // A failing batch ends the whole search; files confirmed by earlier batches are dropped with
    // it.
    if (CallError e = checkCall(*base, currentKey(*d_.servers, id), old, from, to, r)) {
      std::string word = e.lk() ? e.lk()->Code : e.message();
      onJob(id, serial, [&](cleanJob& j) {
        j.busy = false;
        j.err = word;
      });
      return;
    }
    // need and bad indexes are relative to the batch, and any file in neither counts as held. E.g.
    // with from = 200 and a reply need = [3], old[203] is left out and the rest of the batch is
    // kept.
    std::set<std::int64_t> held(r.need.begin(), r.need.end());
    held.insert(r.bad.begin(), r.bad.end());
    for (std::size_t i = from; i < to; ++i)
      if (!held.count(static_cast<std::int64_t>(i - from))) confirmed.push_back(old[i]);
  }

  onJob(id, serial, [&](cleanJob& j) {
    j.busy = false;
    for (const bkItem& it : confirmed) {
      j.bytes += it.S;
      // Counts per part of P before its first '/'; a P without '/' counts under itself.
      j.folders[it.P.substr(0, it.P.find('/'))]++;
      // Only the first kCleanSample (8) base names are kept for the page.
      if (j.sample.size() < kCleanSample) j.sample.push_back(baseName(it.full));
    }
    j.files = std::move(confirmed);
    logf("釋放空間：{} 找到 {} 個比 {} 天舊、已備份的照片影片（{}）", rec.Name, j.files.size(), days,
         fmtSize(j.bytes));
  });
}

void BackupPage::moveAll(const std::string& id, std::vector<bkItem> files, std::uint64_t serial) {
  std::int64_t moved = 0, movedBytes = 0, left = 0;
  for (const bkItem& it : files) {
    // A file moves only while sameFile still matches the size and time the search saw, so one
    // changed since stays put; a trash error also counts it as left.
    if (sameFile(it.S, it.M, it.full) && !d_.trash(it.full)) {
      ++moved;
      movedBytes += it.S;
    } else {
      ++left;
    }
  }
  logf("釋放空間：移到垃圾桶 {} 個（{}），沒移 {} 個", moved, fmtSize(movedBytes), left);
  // The job keeps the count and drops its files, so cleanDo cannot move them twice; "some" marks a
  // partial result.
  onJob(id, serial, [&](cleanJob& j) {
    j.busy = false;
    j.moved = moved;
    j.files.clear();
    if (left > 0) j.err = "some";
  });
}

json::Value toJSON(const cleanJob& j) {
  json::Value o = json::Value::object();
  o["n"] = static_cast<std::int64_t>(j.files.size());
  o["bytes"] = j.bytes;
  o["days"] = j.days;
  // Passing through a std::map puts the folder keys in sorted order.
  std::map<std::string, json::Value> folders;
  for (const auto& [k, v] : j.folders) folders[k] = v;
  o["folders"] = json::sortedObject(folders);
  json::Value sample = json::Value::array();
  for (const auto& s : j.sample) sample.push_back(s);
  o["sample"] = std::move(sample);
  o["busy"] = j.busy;
  o["moved"] = j.moved;
  o["err"] = j.err;
  return o;
}

}  // namespace lk::connect
