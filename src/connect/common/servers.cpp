/*
 * Converts server records to and from the JSON of servers.json and keeps the process-wide list
 * behind one mutex. toJSON and fromJSON map each field to a member, and encodeServers and
 * decodeServers wrap them for the whole file. load reads the file once: it sets aside a file it
 * cannot parse, or turns writing off when the file cannot be read. Every later change edits list_
 * under the lock, then calls saveLocked, which rewrites the file and runs the save hook.
 */
#include "connect/common/servers.h"

#include "base/files.h"
#include "connect/common/log.h"

namespace lk::connect {
namespace {

// servers.json holds a handful of records; anything near this is not ours.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// The put helpers leave a member out while it holds its default, so an all-default bkConf encodes
// as an empty object.
void putStr(json::Value& o, const char* k, const std::string& v) {
  if (!v.empty()) o[k] = v;
}
void putBool(json::Value& o, const char* k, bool v) {
  if (v) o[k] = true;
}
void putInt(json::Value& o, const char* k, std::int64_t v) {
  if (v != 0) o[k] = v;
}

}  // namespace

json::Value toJSON(const bkConf& b) {
  json::Value o = json::Value::object();
  putStr(o, "key", b.Key);
  putStr(o, "dir", b.Dir);
  if (!b.Folders.empty()) o["folders"] = b.Folders;
  putBool(o, "aiOff", b.AIOff);
  putBool(o, "aiOn", b.AIOn);
  putBool(o, "aiFill", b.AIFill);
  putInt(o, "aiCount", b.AICount);
  putStr(o, "account", b.Account);
  putBool(o, "paused", b.Paused);
  putBool(o, "auto", b.Auto);
  putBool(o, "cellOK", b.CellOK);
  putInt(o, "keep", b.Keep);
  putInt(o, "last", b.Last);
  putInt(o, "lastN", b.LastN);
  return o;
}

json::Value toJSON(const server& s) {
  json::Value o = json::Value::object();
  o["id"] = s.ID;
  o["name"] = s.Name;
  o["base"] = s.Base;
  putStr(o, "code", s.Code);
  putStr(o, "peer", s.Peer);
  // An empty but present Bk still writes an empty object, and that reads back as a present Bk.
  if (s.Bk) o["bk"] = toJSON(*s.Bk);
  return o;
}

Error fromJSON(const json::Value& v, bkConf& out) {
  if (!v.is_object()) return Error::New("json: cannot unmarshal " + std::string(json::typeName(v)) + " into bkConf");
  bkConf b;
  // The initializer list runs every getter into the local b before any error is checked; the first
  // error is returned and out stays untouched.
  for (Error e : {json::getString(v, "key", b.Key), json::getString(v, "dir", b.Dir),
                  json::getStringList(v, "folders", b.Folders), json::getBool(v, "aiOff", b.AIOff),
                  json::getBool(v, "aiOn", b.AIOn), json::getBool(v, "aiFill", b.AIFill),
                  json::getInt64(v, "aiCount", b.AICount), json::getString(v, "account", b.Account),
                  json::getBool(v, "paused", b.Paused), json::getBool(v, "auto", b.Auto),
                  json::getBool(v, "cellOK", b.CellOK), json::getInt64(v, "keep", b.Keep),
                  json::getInt64(v, "last", b.Last), json::getInt64(v, "lastN", b.LastN)}) {
    if (e) return e;
  }
  out = std::move(b);
  return {};
}

Error fromJSON(const json::Value& v, server& out) {
  if (!v.is_object()) return Error::New("json: cannot unmarshal " + std::string(json::typeName(v)) + " into server");
  server s;
  for (Error e : {json::getString(v, "id", s.ID), json::getString(v, "name", s.Name),
                  json::getString(v, "base", s.Base), json::getString(v, "code", s.Code),
                  json::getString(v, "peer", s.Peer)}) {
    if (e) return e;
  }
  // A missing or null bk leaves Bk empty; anything else must be a valid bkConf, or the whole
  // record fails.
  if (const json::Value* bk = json::member(v, "bk"); bk && !bk->is_null()) {
    bkConf b;
    if (Error e = fromJSON(*bk, b)) return e;
    s.Bk = std::move(b);
  }
  out = std::move(s);
  return {};
}

std::string encodeServers(const std::vector<server>& list, bool asNull) {
  json::EncodeOptions opt;
  opt.indent = 1;
  if (asNull) return json::encode(json::Value(nullptr), opt);
  json::Value arr = json::Value::array();
  for (const server& s : list) arr.push_back(toJSON(s));
  return json::encode(arr, opt);
}

Result<std::vector<server>> decodeServers(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error();
  std::vector<server> out;
  // Null reads as an empty list, matching what encodeServers writes for asNull.
  if (v->is_null()) return out;
  if (!v->is_array()) return Error::New("json: cannot unmarshal " + std::string(json::typeName(*v)) + " into server list");
  for (const json::Value& item : *v) {
    server s;
    // One bad record fails the whole decode, which makes load set the file aside.
    if (Error e = fromJSON(item, s)) return e;
    out.push_back(std::move(s));
  }
  return out;
}

ServerList::ServerList(std::string path, Clock& clock) : path_(std::move(path)), clock_(&clock) {}

void ServerList::setPath(std::string path) {
  std::lock_guard lk(mu_);
  path_ = std::move(path);
}

void ServerList::setSaveHook(SaveHook hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

void ServerList::load() {
  std::lock_guard lk(mu_);
  // State is reset first, so a second load never mixes in records or flags from an earlier file.
  list_.clear();
  fileSeen_ = false;
  readOnly_ = false;
  if (path_.empty()) return;
  // Old copies of the list from writes that never finished.
  (void)removeStaleTemps(path_);
  auto text = readFile(path_, kMaxFileBytes);
  if (!text) {
    // A missing file is not an error: the list stays empty and fileSeen_ false, so saves write
    // null until a record is held.
    if (text.error().isNotExist()) return;
    // Permission or I/O trouble: the records may still be there, so this
    // process must never write over the file.
    readOnly_ = true;
    fileSeen_ = true;
    logf("servers.json 讀不到，先不寫入：{}", text.error().message());
    return;
  }
  fileSeen_ = true;
  auto list = decodeServers(*text);
  if (!list) {
    // The unparseable file is moved away so the next save can write a fresh one; if the move
    // fails, the file stays and writes are turned off.
    auto aside = setAside(path_, *clock_);
    if (aside) {
      logf("servers.json 壞了（{}），已移到 {}", list.error().message(), *aside);
    } else {
      readOnly_ = true;
      logf("servers.json 壞了（{}），也移不開（{}），先不寫入", list.error().message(),
           aside.error().message());
    }
    return;
  }
  list_ = std::move(*list);
}

void ServerList::saveLocked() {
  // Once a record has been held, fileSeen_ stays true, so a list emptied later writes [] rather
  // than null.
  if (!list_.empty()) fileSeen_ = true;
  if (!path_.empty() && !readOnly_) {
    // A failed write is only logged: list_ already holds the change, and the hook still runs.
    Error e = writeFileAtomic(path_, encodeServers(list_, !fileSeen_));
    if (e) logf("servers.json 寫不進去：{}", e.message());
  }
  // The hook runs even when no file is written (empty path or read-only), with the in-memory list.
  if (hook_) hook_(list_);
}

std::vector<server> ServerList::list() const {
  std::lock_guard lk(mu_);
  return list_;
}

std::optional<server> ServerList::find(std::string_view id) const {
  std::lock_guard lk(mu_);
  for (const server& s : list_)
    if (s.ID == id) return s;
  return std::nullopt;
}

void ServerList::update(std::string_view id, const std::function<void(server&)>& change) {
  std::lock_guard lk(mu_);
  for (server& s : list_)
    if (s.ID == id) change(s);
  saveLocked();
}

void ServerList::add(server rec) {
  std::lock_guard lk(mu_);
  std::vector<server> kept;
  kept.reserve(list_.size() + 1);
  // Every record with the same ID is dropped and rec goes to the end, so [A,B] plus a new A gives
  // [B,A].
  for (server& s : list_)
    if (s.ID != rec.ID) kept.push_back(std::move(s));
  kept.push_back(std::move(rec));
  list_ = std::move(kept);
  saveLocked();
}

std::vector<server> ServerList::remove(std::string_view id, const std::function<void(const server&)>& underLock) {
  std::lock_guard lk(mu_);
  std::vector<server> kept, dropped;
  for (server& s : list_) (s.ID == id ? dropped : kept).push_back(std::move(s));
  list_ = std::move(kept);
  // underLock sees each dropped record after list_ no longer holds it but before the file is
  // saved.
  if (underLock)
    for (const server& s : dropped) underLock(s);
  saveLocked();
  return dropped;
}

bool ServerList::writable() const {
  std::lock_guard lk(mu_);
  return !readOnly_;
}

ServerList& serverList() {
  static auto* l = new ServerList;  // never destroyed: used by threads until the process ends
  return *l;
}

std::optional<server> findServer(std::string_view id) { return serverList().find(id); }

void updServer(std::string_view id, const std::function<void(server&)>& change) {
  serverList().update(id, change);
}

}  // namespace lk::connect
