/*
 * Keeps the backup tables and bkMu in one process-wide object that is never destroyed. withBkMu
 * runs a function over the tables with the lock held, and bkSet, bkGet and bkStopped are short
 * lookups built on it. The wake signal is a separate process-wide object outside bkMu.
 */
#include "connect/backup/state.h"

#include <mutex>

namespace lk::connect {
namespace {

struct Shared {
  std::mutex mu;  // bkMu
  BkTables t;
};

Shared& shared() {
  static auto* s = new Shared;  // never destroyed: tasks use it until the process ends
  return *s;
}

}  // namespace

json::Value toJSON(const bkItem& it) {
  json::Value o = json::Value::object();
  o["p"] = it.P;
  o["s"] = it.S;
  o["m"] = it.M;
  return o;
}

json::Value toJSON(const bkStatus& st) {
  json::Value o = json::Value::object();
  o["state"] = st.State;
  auto num = [&](const char* k, std::int64_t v) {
    // Zero numbers and empty strings are left out, so a fresh idle status becomes just
    // {"state":"idle"}.
    if (v != 0) o[k] = v;
  };
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  num("done", st.Done);
  num("total", st.Total);
  num("bytes", st.Bytes);
  num("totalB", st.TotalB);
  str("file", st.File);
  str("err", st.Err);
  num("skipped", st.Skipped);
  return o;
}

void withBkMu(const std::function<void(BkTables&)>& f) {
  Shared& s = shared();
  std::lock_guard lk(s.mu);
  f(s.t);
}

void bkSet(std::string_view id, const std::function<void(bkStatus&)>& change) {
  withBkMu([&](BkTables& t) {
    auto it = t.bkStatuses.find(id);
    // The lookup takes the string_view directly through std::less<>; a std::string key is built
    // only when the entry is new.
    if (it == t.bkStatuses.end()) it = t.bkStatuses.emplace(std::string(id), bkStatus{}).first;
    change(it->second);
  });
}

bkStatus bkGet(std::string_view id) {
  bkStatus out;
  withBkMu([&](BkTables& t) {
    if (auto it = t.bkStatuses.find(id); it != t.bkStatuses.end()) out = it->second;
  });
  return out;
}

bool bkStopped(std::string_view id) {
  bool stopped = false;
  withBkMu([&](BkTables& t) {
    if (auto it = t.bkStopFlags.find(id); it != t.bkStopFlags.end()) stopped = it->second;
  });
  return stopped;
}

WakeSignal& bkWake() {
  static auto* w = new WakeSignal;
  return *w;
}

void bkKick() { bkWake().send(); }

void bkResetForTests() {
  // Assigning a fresh BkTables empties all six maps at once, and tryReceive takes any kick still
  // waiting in the one slot so it cannot wake the next test's loop.
  withBkMu([](BkTables& t) { t = BkTables{}; });
  bkWake().tryReceive();
}

}  // namespace lk::connect
