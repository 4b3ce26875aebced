#include "connect/describe/state.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>

#include "base/encoding.h"
#include "base/files.h"
#include "connect/common/data_dir.h"
#include "connect/common/log.h"

namespace lk::connect {
namespace {

std::map<std::string, aiStat, std::less<>>& stats() {
  static auto* m = new std::map<std::string, aiStat, std::less<>>;
  return *m;
}
std::map<std::string, DoneMap, std::less<>>& doneCache() {
  static auto* m = new std::map<std::string, DoneMap, std::less<>>;
  return *m;
}
std::mutex notesMu;
std::map<std::string, std::string, std::less<>>& notes() {
  static auto* m = new std::map<std::string, std::string, std::less<>>;
  return *m;
}

std::string sha256Hex(std::string_view b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

std::mutex& aiMu() {
  static auto* m = new std::mutex;
  return *m;
}

json::Value toJSON(const aiStat& s) {
  json::Value v = json::Value::object();
  v["state"] = s.State;
  v["done"] = s.Done;
  v["left"] = s.Left;
  v["known"] = s.Known;
  v["redo"] = s.Redo;
  return v;
}

void aiSet(std::string_view id, const std::function<void(aiStat&)>& change) {
  std::lock_guard lk(aiMu());
  auto it = stats().find(id);
  if (it == stats().end()) it = stats().emplace(std::string(id), aiStat{}).first;
  change(it->second);
}

aiStat aiGet(std::string_view id) {
  std::lock_guard lk(aiMu());
  auto it = stats().find(id);
  return it == stats().end() ? aiStat{} : it->second;
}

void aiStatsResetForTests() {
  std::lock_guard lk(aiMu());
  stats().clear();
}

std::string aiDoneFile(const std::string& dir, std::string_view id) {
  return joinPath(dir, "aidone-" + sha256Hex(id).substr(0, 12) + ".json");
}

DoneMap* aiDoneLoad(const std::string& dir, std::string_view id) {
  const std::string path = aiDoneFile(dir, id);
  std::lock_guard lk(aiMu());
  auto it = doneCache().find(path);
  if (it != doneCache().end()) return &it->second;
  DoneMap m;
  if (auto text = readFile(path)) {
    auto v = json::parse(*text);
    if (v && v->is_object()) {
      for (auto& [k, val] : v->items())
        if (val.is_number()) m[k] = val.is_number_float() ? static_cast<std::int64_t>(val.get<double>())
                                                          : val.get<std::int64_t>();
    }
  }
  return &doneCache().emplace(path, std::move(m)).first->second;
}

void aiDoneSave(const std::string& dir, std::string_view id) {
  const std::string path = aiDoneFile(dir, id);
  std::string text;
  {
    std::lock_guard lk(aiMu());
    auto it = doneCache().find(path);
    if (it == doneCache().end()) {
      text = "null";
    } else {
      std::map<std::string, json::Value> m;
      for (auto& [k, v] : it->second) m[k] = v;
      text = json::encode(json::sortedObject(m));
    }
  }
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string_view rest = text;
  bool ok = true;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (ok) std::rename(tmp.c_str(), path.c_str());
}

void aiDoneResetForTests() {
  std::lock_guard lk(aiMu());
  doneCache().clear();
}

void aiNote(const std::string& text, const server& rec) {
  {
    std::lock_guard lk(notesMu);
    auto it = notes().find(rec.ID);
    if (it != notes().end() && it->second == text) return;
    notes()[rec.ID] = text;
  }
  logf("AI 描述：{} {}", rec.Name, text);
}

void aiNoteClear(std::string_view id) {
  std::lock_guard lk(notesMu);
  if (auto it = notes().find(id); it != notes().end()) notes().erase(it);
}

void aiNotesResetForTests() {
  std::lock_guard lk(notesMu);
  notes().clear();
}

void aiCount(ServerList& list, std::string_view id, std::int64_t n) {
  list.update(id, [n](server& s) {
    if (s.Bk) s.Bk->AICount += n;
  });
}

}  // namespace lk::connect
