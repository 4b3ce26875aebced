#pragma once
// Backup runs: the loop that backs up every linked server on a half-hour
// schedule or on request, one run per server (status call, scan, check calls
// in batches of 2000, three upload workers), and the rule that turns a
// run-ending error into a state.
//
// Threads: the loop is one thread owned by BackupLoop; a run starts three
// worker threads and joins them before it ends. Workers meet only in the next-file
// function and the result step, both under the run's own lock; under it they
// may take bkMu and the server-list lock (to re-read the key and cellOK),
// never the other way round.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wake_signal.h"

#include "connect/backup/state.h"
#include "connect/common/servers.h"
#include "connect/link/homecall.h"

namespace lk::connect {

inline constexpr auto kLoopFirst = std::chrono::seconds(20);
inline constexpr auto kLoopEvery = std::chrono::minutes(30);
inline constexpr std::size_t kCheckBatch = 2000;
inline constexpr int kUploadWorkers = 3;
inline constexpr std::int64_t kMeteredEvery = 20;

// The upload error words that end the whole run.
bool fatalWord(const std::string& word);

// Called after a good run of a server with descriptions on and the on-device
// engine chosen: the base address, every scanned file and the P of each file
// whose upload failed.
using BkFreshHook = std::function<void(const std::string& id, const std::string& base,
                                       const std::vector<bkItem>& items, const std::set<std::string>& failed)>;

// What runs reach outside the backup records (bkMu) and the folders. Every
// member is required but the two of the descriptions.
struct BackupDeps {
  ServerList* servers = nullptr;  // required
  // The address a run uses: the LAN when the server confirms it there, else
  // the peer link; an error ends the run as "offline".
  std::function<Result<std::string>(const server& rec)> keyBase;
  std::function<bool()> metered;
  std::function<std::function<void()>()> keepAwake;  // the returned function releases the hold
  // Every wait (the first, the half-hour schedule, chunk retries) and the
  // time stamp of a good run.
  Clock* clock = &realClock();
  std::chrono::milliseconds first = kLoopFirst;
  // Whether the description engine in force describes freshly backed-up
  // files (asked after every good run), and where they go.
  std::function<bool()> describesFresh;
  BkFreshHook fresh;
  WakeSignal* wake = &bkWake();  // kicks bring the next pass forward
};

// The loop: waits `first`, then runs every server, then waits for 30
// minutes or a kick, on one thread that stop() ends and joins. Runs in
// flight end after the files being sent; chunk retries end at once.
class BackupLoop {
 public:
  explicit BackupLoop(BackupDeps deps);
  BackupLoop(const BackupLoop&) = delete;
  BackupLoop& operator=(const BackupLoop&) = delete;
  ~BackupLoop();  // stop()

  void start();
  void stop();  // for good: a stopped loop does not start again

  // One pass over all linked servers, one run after another.
  void runAll();
  // One run for one server (a copy of its record).
  void run(const server& rec);

 private:
  struct Run;
  void worker(Run& r, const std::string& base);
  const bkItem* nextFile(Run& r);
  // Turns a run-ending error into the server's state, logs and stores it.
  void fail(const CallError& err, const server& rec);
  // Waits d; false once the loop is stopping.
  bool wait(Duration d);
  std::string currentKey(const std::string& id) const;
  bool currentCellOK(const std::string& id) const;

  BackupDeps deps_;
  ContextPtr ctx_;
  std::thread thread_;
};

// The key of the server's record in list as it is now ("" when unlinked).
std::string currentKey(const ServerList& list, const std::string& id);

// The check call's answer: indexes into the batch.
struct needReply {
  std::vector<std::int64_t> need;
  std::vector<std::int64_t> bad;
};
// One check call for items (at most 2000).
CallError checkCall(const std::string& base, const std::string& key, const std::vector<bkItem>& items,
                    std::size_t from, std::size_t to, needReply& out);

}  // namespace lk::connect
