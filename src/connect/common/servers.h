#pragma once
// The app's shared bottom (connect/common): the log, the data folder, the
// server list, the computer name, the version and build settings, the process
// exit and the native shell's holder. It uses only the layers under the app.
//
// The list of joined home servers and its file "servers.json".
//
// One lock (serverListMu, inside ServerList) guards the list and serialises
// every write of the file. Nothing outside this file ever sees a record by
// reference: findServer and list() hand out copies, and every change goes
// through updServer (or add/remove), which saves the file under the lock.
// Callers never hold this lock while they call the network, the peer facade
// or take the backup or description locks.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace lk::connect {

// This computer's backup settings for one server (the `bk` member of a
// record). JSON members in this order, each omitted when empty, zero or false.
struct bkConf {
  std::string Key;                   // key
  std::string Dir;                   // dir
  std::vector<std::string> Folders;  // folders
  bool AIOff = false;                // aiOff (carried only)
  bool AIOn = false;                 // aiOn
  bool AIFill = false;               // aiFill (carried only)
  std::int64_t AICount = 0;          // aiCount
  std::string Account;               // account
  bool Paused = false;               // paused (carried only)
  bool Auto = false;                 // auto
  bool CellOK = false;               // cellOK
  std::int64_t Keep = 0;             // keep
  std::int64_t Last = 0;             // last
  std::int64_t LastN = 0;            // lastN

  bool linked() const { return !Key.empty(); }
  bool operator==(const bkConf&) const = default;
};

// One joined home server. JSON members in this order; code, peer and bk are
// left out when empty or absent.
struct server {
  std::string ID;    // id
  std::string Name;  // name
  std::string Base;  // base: LAN web address from the invite
  std::string Code;  // code: pairing code of the server's node
  std::string Peer;  // peer: peer ID read out of Code
  std::optional<bkConf> Bk;  // bk

  // A record made from an invite without an ID: its ID is its address.
  bool addressOnly() const { return ID == Base; }
  bool operator==(const server&) const = default;
};

json::Value toJSON(const bkConf& b);
json::Value toJSON(const server& s);
// Reads a record; members are matched exactly, then without regard to case.
// A member of the wrong type is an error.
Error fromJSON(const json::Value& v, bkConf& out);
Error fromJSON(const json::Value& v, server& out);

// The file's text: an array indented by one blank per level; `asNull` writes
// the JSON null instead (a list that never held a record and had no file).
std::string encodeServers(const std::vector<server>& list, bool asNull = false);
// Parses the file's text; null reads as an empty list.
Result<std::vector<server>> decodeServers(std::string_view text);

class ServerList {
 public:
  // Called under the lock after every save with the saved list (the login
  // item is brought in line with it there). Must not call back into the list.
  using SaveHook = std::function<void(const std::vector<server>&)>;

  ServerList() = default;
  explicit ServerList(std::string path, Clock& clock = realClock());

  // Sets the file (before load). An empty path keeps the list in memory only.
  void setPath(std::string path);
  void setSaveHook(SaveHook hook);

  // Reads the file. Missing: empty list. Not parseable: set aside as
  // "servers.json.broken-<unix seconds>" and logged, empty list. Not
  // readable (permissions, I/O): logged, empty list, and the file is never
  // overwritten by this process.
  void load();

  std::vector<server> list() const;                       // copy, in order
  std::optional<server> find(std::string_view id) const;  // copy of the first match
  // Calls change on every record with that ID, in place, then saves (also
  // when none matched). change runs under the lock.
  void update(std::string_view id, const std::function<void(server&)>& change);
  // Drops records with rec.ID, appends rec, saves.
  void add(server rec);
  // Drops every record with that ID, saves, and gives the dropped records.
  // `underLock` runs with each dropped record before the save, still under
  // the lock (it must not block).
  std::vector<server> remove(std::string_view id,
                             const std::function<void(const server&)>& underLock = {});

  // Whether saves reach the file (false after an unreadable file at load).
  bool writable() const;

 private:
  void saveLocked();

  mutable std::mutex mu_;  // serverListMu
  std::string path_;
  Clock* clock_ = &realClock();
  std::vector<server> list_;
  bool fileSeen_ = false;   // a file existed at load or a record was ever held
  bool readOnly_ = false;   // the file could not be read: never overwrite it
  SaveHook hook_;
};

// The process-wide list (file "servers.json" in the data folder).
ServerList& serverList();

// Shortcuts on the process-wide list, with the names callers use.
std::optional<server> findServer(std::string_view id);
void updServer(std::string_view id, const std::function<void(server&)>& change);

}  // namespace lk::connect
