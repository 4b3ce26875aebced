#pragma once
// The description loop: one long-lived task that, each turn, walks the joined
// servers and, for each with descriptions on, first describes the photos and
// videos its last backup run has just uploaded (the fresh-backup pass), then
// works through the server's own list (the server-queue pass, ai_queue.h).
//
// Threads: the loop is one thread owned by AiLoop (started at start-up,
// stopped and joined by its owner). Only that thread runs passes, so passes
// never overlap. The page and the backup run only set stop flags, store
// hand-overs and kick. No lock is held while calling a describer or a server.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/wake_signal.h"
#include "connect/backup_state.h"
#include "connect/servers.h"

namespace lk::connect {

// One finished backup run's hand-over.
struct aiFreshItems {
  std::string base;               // the address the run used
  std::vector<bkItem> items;      // every file of the scanned set
  std::set<std::string> failed;   // P of each file whose upload failed
};
// Stores a hand-over for the server's next turn (replacing one not yet taken)
// and kicks the loop.
void aiStoreFresh(const std::string& id, aiFreshItems fresh);
void aiFreshResetForTests();

WakeSignal& aiWake();
void aiKick();
std::atomic<bool>& aiMore();  // set when a server stopped with work left

// Either stop flag of the server is set (read under bkMu).
bool aiStopped(const std::string& id);

void aiRunAll();
void aiPass(const aiFreshItems& fresh, const server& rec);

class AiLoop {
 public:
  AiLoop() = default;
  ~AiLoop() { stop(); }
  void start();
  void stop();  // ends the waits and joins the thread

 private:
  void run();
  ContextPtr ctx_;
  std::thread thread_;
};

// The app's loop: started once at start-up.
void startAiLoop();
void stopAiLoop();

}  // namespace lk::connect
