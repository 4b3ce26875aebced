#include "talvocore/core/peer_store.h"

#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace lk::core {
namespace {

constexpr const char* kFileName = "peers.json";
// Far above any real store (a record is under 4 KiB), but bounded.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// Parses the file: an array of records (null counts as empty). Records that
// fail validation are skipped; a later record replaces an earlier one.
Result<std::map<std::string, PeerRecord>> parseFile(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  std::map<std::string, PeerRecord> out;
  if (doc->is_null()) return out;
  if (!doc->is_array())
    return Error::New(format("json: cannot unmarshal {} into a list of peer records", json::typeName(*doc)));
  std::vector<PeerRecord> read;
  for (const auto& item : *doc) {
    auto rec = peerRecordFromJSON(item);
    if (!rec) return rec.error();
    read.push_back(std::move(*rec));
  }
  for (const auto& rec : read) {
    auto valid = ValidatePeerRecord(rec);
    if (valid) out[valid->PeerID] = std::move(*valid);
  }
  return out;
}

// The file text: records in the order given, two-space indent, final line feed.
AtomicWriteOptions writeOptions() {
  AtomicWriteOptions opt;
  opt.mode = 0600;
  opt.tmpPrefix = ".peers-";
  opt.tmpSuffix = ".tmp";
  return opt;
}

std::string fileText(const std::vector<PeerRecord>& sorted) {
  json::Value arr = json::Value::array();
  for (const auto& r : sorted) arr.push_back(peerRecordToJSON(r));
  json::EncodeOptions opt;
  opt.indent = 2;
  return json::encode(arr, opt) + "\n";
}

}  // namespace

Result<std::shared_ptr<PeerStore>> OpenPeerStore(const std::string& stateDir) {
  auto store = std::make_shared<PeerStore>(joinPath(stateDir, kFileName));
  // Copies of the list from writes that never finished.
  (void)removeStaleTemps(store->path, writeOptions());
  auto data = readFile(store->path, kMaxFileBytes);
  if (!data) {
    if (data.error().isNotExist()) return store;
    return data.error();
  }
  auto peers = parseFile(*data);
  if (!peers) {
    (void)setAside(store->path);
    return store;
  }
  store->peers = std::move(*peers);
  return store;
}

std::vector<PeerRecord> PeerStore::List() const {
  std::shared_lock lock(mu);
  std::vector<PeerRecord> out;
  out.reserve(peers.size());
  for (const auto& [id, rec] : peers) out.push_back(rec);
  return out;
}

std::pair<PeerRecord, bool> PeerStore::Get(const std::string& peerID) const {
  std::shared_lock lock(mu);
  auto it = peers.find(peerID);
  if (it == peers.end()) return {PeerRecord{}, false};
  return {it->second, true};
}

Error PeerStore::Add(const PeerRecord& rec) {
  auto valid = ValidatePeerRecord(rec);
  if (!valid) return valid.error();
  std::unique_lock lock(mu);
  auto it = peers.find(valid->PeerID);
  std::optional<PeerRecord> previous;
  if (it != peers.end()) previous = it->second;
  std::string id = valid->PeerID;
  peers[id] = std::move(*valid);
  if (auto e = saveLocked()) {
    if (previous)
      peers[id] = std::move(*previous);
    else
      peers.erase(id);
    return e;
  }
  return {};
}

Error PeerStore::Delete(const std::string& peerID) {
  std::unique_lock lock(mu);
  auto it = peers.find(peerID);
  if (it == peers.end()) return Error::New("peer not paired");
  PeerRecord removed = std::move(it->second);
  peers.erase(it);
  if (auto e = saveLocked()) {
    peers[peerID] = std::move(removed);
    return e;
  }
  return {};
}

Error PeerStore::saveLocked() {
  std::vector<PeerRecord> sorted;
  sorted.reserve(peers.size());
  for (const auto& [id, rec] : peers) sorted.push_back(rec);  // map order is bytewise by PeerID
  return writeFileAtomic(path, fileText(sorted), writeOptions());
}

}  // namespace lk::core
