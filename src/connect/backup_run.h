#pragma once
// Backup runs: the loop that backs up every linked server on a half-hour
// schedule or on request, one run per server (status call, scan, check calls
// in batches of 2000, three upload workers), and the rule that turns a
// run-ending error into a state.
//
// Threads: the loop is one backup task (bkSpawn); a run starts three worker
// threads and joins them before it ends. Workers meet only in the next-file
// function and the result step, both under the run's own lock; under it they
// may take bkMu and the server-list lock (to re-read the key and cellOK),
// never the other way round.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "connect/backup_state.h"
#include "connect/homecall.h"
#include "connect/servers.h"

namespace lk::connect {

inline constexpr auto kLoopFirst = std::chrono::seconds(20);
inline constexpr auto kLoopEvery = std::chrono::minutes(30);
inline constexpr std::size_t kCheckBatch = 2000;
inline constexpr int kUploadWorkers = 3;
inline constexpr std::int64_t kMeteredEvery = 20;

// The upload error words that end the whole run.
bool fatalWord(const std::string& word);

// The loop: waits 20 s, then runs every server, then waits for 30 minutes or
// a bkKick. Runs until the backup tasks are stopped.
void bkLoop();
// The loop's first wait: kLoopFirst, unless a test program of the whole app
// shortened it before the loop started.
std::chrono::milliseconds bkLoopFirst();
void setBkLoopFirst(std::chrono::milliseconds d);
// Starts bkLoop as a backup task (once, at start-up).
void startBackupLoop();
// One pass over all linked servers, one run after another.
void bkRunAll();
// One run for one server (a copy of its record).
void bkRun(const server& rec);
// Turns a run-ending error into the server's state, logs and stores it.
void bkFail(const CallError& err, const server& rec);

// Called after a good run of a server with descriptions on and the on-device
// engine chosen: the base address, every scanned file and the P of each file
// whose upload failed. Set by the descriptions at start-up.
using BkFreshHook = std::function<void(const std::string& id, const std::string& base,
                                       const std::vector<bkItem>& items, const std::set<std::string>& failed)>;
void setBkFreshHook(BkFreshHook hook);

// The key and cellOK of the server's record as they are now.
std::string currentKey(const std::string& id);
bool currentCellOK(const std::string& id);

// The check call's answer: indexes into the batch.
struct needReply {
  std::vector<std::int64_t> need;
  std::vector<std::int64_t> bad;
};
// One check call for items (at most 2000).
CallError checkCall(const std::string& base, const std::string& key, const std::vector<bkItem>& items,
                    std::size_t from, std::size_t to, needReply& out);

}  // namespace lk::connect
