#pragma once
// The small pieces of state the description passes share with the page and
// with each other: the live status per server, the done files (what the
// fresh-backup pass has described), the per-server notes that explain why
// nothing runs, and the counter of descriptions written.
//
// Locking: aiMu guards the statuses, the done maps (their contents too) and
// the availability cache. It is held only for short map work, except around
// the describer's "--status" check. aiMu and bkMu are never held together;
// aiCount takes the server-list lock with neither held.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "connect/common/servers.h"

namespace lk::connect {

std::mutex& aiMu();

struct aiStat {
  std::string State = "idle";  // state
  std::int64_t Done = 0;       // done: answers this run, or the download percent
  std::int64_t Left = 0;       // left
  bool Known = false;          // known
  std::int64_t Redo = -1;      // redo
  std::string redoBy;          // not serialised
  MonoTime redoAt{};           // not serialised
  bool redoAtSet = false;
};
json::Value toJSON(const aiStat& s);

void aiSet(std::string_view id, const std::function<void(aiStat&)>& change);
aiStat aiGet(std::string_view id);
void aiStatsResetForTests();

// Path of a file's backup name -> its modification time when described.
using DoneMap = std::map<std::string, std::int64_t>;
// "aidone-" + the first 12 hex digits of SHA-256(id) + ".json" in the data
// folder dir.
std::string aiDoneFile(const std::string& dir, std::string_view id);
// The server's cached done map, loaded on first use. The pointer stays valid
// for the process; read and change it only under aiMu.
DoneMap* aiDoneLoad(const std::string& dir, std::string_view id);
// Writes the cached map (".tmp" with mode 0600, then renamed); errors ignored.
void aiDoneSave(const std::string& dir, std::string_view id);
void aiDoneResetForTests();

// Logs "AI 描述：<name> <text>" when the server's last note differs.
void aiNote(const std::string& text, const server& rec);
void aiNoteClear(std::string_view id);
void aiNotesResetForTests();

// Adds n to the aiCount of the server's bk record (saves servers.json).
void aiCount(ServerList& list, std::string_view id, std::int64_t n);

}  // namespace lk::connect
