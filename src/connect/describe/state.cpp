#include "connect/describe/state.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>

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

// Takes a done file's members straight into the map: the file holds one entry
// per described file, so a large library's file is far larger than any other
// state file, and a document built of it would take several times its size in
// memory. Members whose value is not a number are passed over, as is
// everything nested; a value that is not an object gives no entries.
class DoneReader : public json::Sax {
 public:
  explicit DoneReader(DoneMap& out) : out_(out) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override {
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? number(static_cast<std::int64_t>(v)) : true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    // Whole seconds; a value beyond the 64-bit range matches no file's time.
    return v > -9.2e18 && v < 9.2e18 ? number(static_cast<std::int64_t>(v)) : true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object_ = true;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool number(std::int64_t v) {
    if (depth_ == 1 && object_) out_[key_] = v;  // the last of repeated names wins
    return true;
  }

  DoneMap& out_;
  std::string key_;
  int depth_ = 0;
  bool object_ = false;
};

// The done file's entries, read whole whatever its size; none when it is
// missing, cannot be read or is not valid JSON.
DoneMap readDone(const std::string& path) {
  DoneMap m;
  try {
    auto text = readFile(path, std::numeric_limits<std::size_t>::max());
    if (!text) return m;
    DoneReader reader(m);
    if (json::parseSax(*text, reader)) m.clear();
  } catch (const std::exception&) {  // a size no memory holds
    m.clear();
  }
  return m;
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
  return &doneCache().emplace(path, readDone(path)).first->second;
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
      // Written directly: the map is sorted already, and may be large.
      text.push_back('{');
      for (const auto& [k, v] : it->second) {
        if (text.size() > 1) text.push_back(',');
        text += json::quoteString(k);
        text.push_back(':');
        text += std::to_string(v);
      }
      text.push_back('}');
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
