// Backup's scan and upload paths, driven by bench/backup.sh (which prepares the
// trees, starts the fake home server and runs the peers it compares with).
//   BK_SCAN_DIR     a folder: BM_Scan lists it as one chosen folder
//   BK_BASE, BK_KEY the fake home server and a key it knows
//   BK_UPLOAD_DIR   a folder: BM_Upload backs it up (the fake forgets its files
//                   before each iteration) and reports peak resident memory
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "connect/backup/run.h"
#include "connect/backup/scan.h"
#include "connect/backup/state.h"
#include "connect/common/servers.h"
#include "http/http_client.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Kilobytes of a /proc/self/status line such as "VmHWM".
long statusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

void BM_Scan(benchmark::State& state) {
  std::string dir = env("BK_SCAN_DIR");
  if (dir.empty()) {
    state.SkipWithError("BK_SCAN_DIR not set");
    return;
  }
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = lk::connect::bkScan({dir});
    n = r.items.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload(benchmark::State& state) {
  using namespace lk::connect;
  std::string base = env("BK_BASE"), key = env("BK_KEY"), dir = env("BK_UPLOAD_DIR");
  if (base.empty() || dir.empty()) {
    state.SkipWithError("BK_BASE or BK_UPLOAD_DIR not set");
    return;
  }
  server s;
  s.ID = "fakehome";
  s.Name = "bench";
  s.Base = base;
  bkConf b;
  b.Key = key;
  b.Folders = {dir};
  s.Bk = b;
  serverList().add(s);
  std::int64_t bytes = 0;
  for (const auto& it : bkScan({dir}).items) bytes += it.S;
  BackupDeps deps;
  deps.servers = &serverList();
  deps.keyBase = [](const server& r) { return keyBase(r); };
  deps.metered = [] { return false; };
  deps.keepAwake = [] { return std::function<void()>(); };
  BackupLoop loop(std::move(deps));
  const long before = statusKB("VmHWM");
  for (auto _ : state) {
    state.PauseTiming();
    lk::http::HttpRequest req{"POST", base + "/_fake/reset", {}, ""};
    (void)lk::http::httpDo(req, {});
    lk::http::HttpRequest keys{"POST", base + "/_fake/bk", {}, "{\"keys\":[\"" + key + "\"]}"};
    (void)lk::http::httpDo(keys, {});
    state.ResumeTiming();
    auto rec = findServer("fakehome");
    loop.run(*rec);
    bkStatus st = bkGet("fakehome");
    if (st.State != "idle") state.SkipWithError(("run ended " + st.State + " " + st.Err).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
  state.counters["hwm_before_kb"] = static_cast<double>(before);
  state.counters["hwm_kb"] = static_cast<double>(statusKB("VmHWM"));
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
