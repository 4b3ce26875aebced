#pragma once
// The records the backup subsystem shares, and its in-memory state under the
// one backup lock (bkMu): live statuses, stop and "now" flags, the
// description stop flags, usage figures and free-space jobs.
//
// Locking: bkMu is held only for a lookup and a change function that edits
// a record; nothing under it calls a server, touches a file or takes another
// lock (the free-space search's result line is the one log write made under
// it). bkMu and the server-list lock are never held together; a run's own
// lock may be held while bkMu is taken, never the other way round.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/wake_signal.h"

namespace lk::connect {

// One regular file of a backup set. `full` is local only and never written.
struct bkItem {
  std::string P;        // folder label "/" relative path, NFC
  std::int64_t S = 0;   // size at scan time
  std::int64_t M = 0;   // modification time at scan time, Unix seconds
  std::string full;     // absolute path as walked

  bool operator==(const bkItem&) const = default;
};
json::Value toJSON(const bkItem& it);  // {"p","s","m"}, always all three

// The live status of one server's backup. JSON members in this order, each
// but `state` omitted when zero or empty.
struct bkStatus {
  std::string State = "idle";
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::int64_t Bytes = 0;
  std::int64_t TotalB = 0;
  std::string File;
  std::string Err;
  std::int64_t Skipped = 0;

  bool operator==(const bkStatus&) const = default;
};
json::Value toJSON(const bkStatus& st);

// A fresh status: every member zero but the state.
inline bkStatus freshStatus(std::string state) {
  bkStatus st;
  st.State = std::move(state);
  return st;
}

// used and limit from the last good status call; limit < 0: no limit.
struct bkUsagePair {
  std::int64_t used = 0;
  std::int64_t limit = 0;
};

// One free-space job of one server (in memory only).
struct cleanJob {
  std::int64_t days = 0;
  std::vector<bkItem> files;                      // found and confirmed, scan order
  std::int64_t bytes = 0;                         // total size of what was found
  std::map<std::string, std::int64_t> folders;    // folder label -> files found
  std::vector<std::string> sample;                // names of the first 8 files found
  bool busy = false;
  std::int64_t moved = 0;
  std::string err;
  std::uint64_t serial = 0;  // tells a replaced job from the one a task works for
};

// The tables under bkMu, each keyed by server ID.
struct BkTables {
  std::map<std::string, bkStatus, std::less<>> bkStatuses;
  std::map<std::string, bool, std::less<>> bkStopFlags;
  std::map<std::string, bool, std::less<>> aiStopFlags;
  std::map<std::string, bool, std::less<>> bkNowFlags;
  std::map<std::string, bkUsagePair, std::less<>> bkUsage;
  std::map<std::string, cleanJob, std::less<>> cleanJobs;
};

// Runs f with bkMu held. f only reads or edits the tables.
void withBkMu(const std::function<void(BkTables&)>& f);

// Applies change to the server's stored status (created as "idle" first).
void bkSet(std::string_view id, const std::function<void(bkStatus&)>& change);
// A copy of the server's status; "idle" without creating an entry.
bkStatus bkGet(std::string_view id);
// Whether backup was switched off for the server since the pass began.
bool bkStopped(std::string_view id);

// The backup loop's one-slot wake-up; bkKick never blocks.
WakeSignal& bkWake();
void bkKick();

// Forgets every table (tests start from a clean state).
void bkResetForTests();

}  // namespace lk::connect
