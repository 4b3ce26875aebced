#pragma once
// The server-queue pass: after its checks (descriptions possible here, mains
// power, network not metered, model installed, at home with the server) it
// asks the server for batches of 20 items without a description, fetches
// each item's text or small images, has the engine describe it and sends the
// results back per batch, for up to 25 batches. Also the at-home test and the
// two redo calls.
//
// Threads: run, pass and redoRefresh run on the description loop's thread,
// one server at a time; redoRequest runs on a page request task and only
// changes the status through aiSet and wakes the loop. The queue keeps no
// state of its own between calls, so both may run at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/wake_signal.h"
#include "connect/common/servers.h"
#include "connect/describe/engine.h"

namespace lk::connect {

class describer;

inline constexpr int kBatchSize = 20;
inline constexpr int kMaxBatches = 25;
inline constexpr int kModelStop = 5;

// The description engine in force, as the queue pass uses it. Empty members
// take the app's engine (chosen by LARKSPAN_AI_ENGINE).
struct AiEngineFns {
  std::function<AiAvail()> avail;                                // default: aiAvail
  std::function<std::string()> by;                               // the `by` identity; default: aiBy
  std::function<Result<std::unique_ptr<describer>>()> start;     // default: aiStart
  // The local model: whether it must be downloaded before a pass, its size
  // in bytes and the download (progress: bytes done, bytes in all).
  std::function<bool()> modelMissing;  // default: llama engine without its files
  std::function<std::int64_t()> modelBytes;  // default: llamaTotal
  std::function<Error(const std::function<void(std::int64_t, std::int64_t)>&)> installModel;  // default: llamaInstall
};

// What the queue pass reaches outside its records (the statuses, notes and
// stop flags stay shared with the page). Members marked required must be set.
struct AiQueueDeps {
  ServerList* servers = nullptr;                     // required: records, counts, a learned LAN address
  std::function<bool()> onAC;                        // required: on mains power
  std::function<bool()> metered;                     // required: the network is metered
  std::function<std::function<void()>()> keepAwake;  // required; the returned function releases the hold
  // Required: the address of a linked server for the page's redo request
  // (LAN first, else the peer link).
  std::function<Result<std::string>(const server& rec)> keyBase;
  std::string dataDir;  // required: the pass keeps the fetched frames in a folder here
  AiEngineFns engine;
  // Whether the computer is at home with the server; empty: the LAN check
  // (atHome below).
  std::function<bool(const std::string& base, const server& rec)> atHome;
  Clock* clock = &realClock();                        // the redo count's age
  std::chrono::milliseconds atHomeGap{4'000};         // between the LAN address checks
  std::chrono::milliseconds redoCache{900'000};       // a redo count is asked again after this
  WakeSignal* wake = nullptr;                         // kicked by the redo request; none: aiKick
};

class AiQueue {
 public:
  explicit AiQueue(AiQueueDeps deps);

  // One server-queue pass; true when it stopped with work left that nothing
  // prevents (the loop then comes back sooner).
  bool run(const std::string& base, const server& rec);
  // The loop's queue pass of one server: the redo count, then run.
  bool pass(const std::string& base, const server& rec);
  // The stored LAN address answers as this server (three tries), or the
  // server, reached through base, names a new LAN address that does; the new
  // address is stored.
  bool atHome(const std::string& base, const server& rec);
  void redoRefresh(const std::string& base, const server& rec);
  Result<std::int64_t> redoRequest(const std::string& id);

 private:
  AiQueueDeps d_;
};

// The file name part for a server's item ID: the ID itself when it is a
// plain name ([A-Za-z0-9_-][A-Za-z0-9._-]*), else its SHA-256 in hex.
std::string safeItemName(const std::string& id);

}  // namespace lk::connect
