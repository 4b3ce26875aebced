#pragma once
// Descriptions (connect/describe): the engine choice, the describer client
// and child, state and done files, the loop and the queue pass, the llama
// files, process and images, the downloads and the page's parts. It uses
// connect/backup (the backed-up items and the tables under bkMu), connect/link
// and connect/common; the owner hands in the rest through AiLoopDeps and
// AiQueueDeps.
//
// The description loop: one long-lived task that, each turn, walks the joined
// servers and, for each with descriptions on, first describes the photos and
// videos its last backup run has just uploaded (the fresh-backup pass), then
// works through the server's own list (the server-queue pass, queue.h).
//
// Threads: the loop is one thread owned by AiLoop (started at start-up,
// stopped and joined by its owner). Only that thread runs passes, so passes
// never overlap. The page and the backup run only set stop flags, store
// hand-overs and kick. No lock is held while calling a describer or a server.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wake_signal.h"
#include "connect/backup/state.h"
#include "connect/common/servers.h"

namespace lk::connect {

// One finished backup run's hand-over.
struct aiFreshItems {
  std::string base;               // the address the run used
  std::vector<bkItem> items;      // every file of the scanned set
  std::set<std::string> failed;   // P of each file whose upload failed
};

// The description loop's wake-up: the page, the watches and the redo request
// kick it.
WakeSignal& aiWake();
void aiKick();

// Either stop flag of the server is set (read under bkMu).
bool aiStopped(const std::string& id);

inline constexpr std::chrono::milliseconds kAiLoopFirst{30'000};     // the first turn after start
inline constexpr std::chrono::milliseconds kAiLoopMore{60'000};      // the next turn when a server has work left
inline constexpr std::chrono::milliseconds kAiLoopEvery{1'800'000};  // the next turn otherwise

// What the loop reaches outside the description engine and its records.
// Every function member is required.
struct AiLoopDeps {
  ServerList* servers = nullptr;  // required
  // The address of a server whose hand-over is gone (LAN first, else the
  // peer link); "" goes to the queue pass when there is none.
  std::function<Result<std::string>(const server& rec)> keyBase;
  std::function<std::function<void()>()> keepAwake;  // the returned function releases the hold
  std::function<bool()> onAC;  // on mains power (the fresh pass runs only then)
  std::string dataDir;         // where the fresh pass keeps what it described
  // The server-queue pass of one server (redo count, then its list); true
  // when it stopped with work left.
  std::function<bool(const std::string& base, const server& rec)> queuePass;
  Clock* clock = &realClock();  // the loop's waits
  std::chrono::milliseconds first = kAiLoopFirst;
  std::chrono::milliseconds more = kAiLoopMore;
  std::chrono::milliseconds every = kAiLoopEvery;
  WakeSignal* wake = &aiWake();
};

class AiLoop {
 public:
  explicit AiLoop(AiLoopDeps deps);
  AiLoop(const AiLoop&) = delete;
  AiLoop& operator=(const AiLoop&) = delete;
  ~AiLoop();  // stop()

  void start();
  // Ends the waits and joins the thread, for good. From the loop's own
  // thread it only ends the loop; the owner's stop joins it.
  void stop();

  // Stores a hand-over for the server's next turn (replacing one not yet
  // taken) and kicks the loop.
  void storeFresh(const std::string& id, aiFreshItems fresh);

  // One turn over the joined servers; true when a server stopped with work left.
  bool runAll();
  // The fresh-backup pass of one server.
  void freshPass(const aiFreshItems& fresh, const server& rec);

 private:
  std::optional<aiFreshItems> takeFresh(const std::string& id);
  void run();

  AiLoopDeps deps_;
  std::mutex freshMu_;
  std::map<std::string, aiFreshItems> fresh_;
  ContextPtr ctx_;
  std::thread thread_;
};

}  // namespace lk::connect
