#pragma once
// The persistent set of paired peers, saved to "peers.json" in the state
// directory. Every change rewrites the whole file through a temporary file and
// an atomic rename; a failed write leaves both the file and the set unchanged.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "talvocore/core/peer_record.h"

namespace lk::core {

class PeerStore {
 public:
  explicit PeerStore(std::string path) : path(std::move(path)) {}
  PeerStore(const PeerStore&) = delete;
  PeerStore& operator=(const PeerStore&) = delete;

  // Copies of all records, ascending by PeerID.
  std::vector<PeerRecord> List() const;
  // A copy of the record stored under exactly this PeerID text.
  std::pair<PeerRecord, bool> Get(const std::string& peerID) const;
  // Validates, stores (replacing the same PeerID) and saves.
  Error Add(const PeerRecord& rec);
  // Removes and saves; "peer not paired" when absent.
  Error Delete(const std::string& peerID);

  const std::string& filePath() const { return path; }

 private:
  friend Result<std::shared_ptr<PeerStore>> OpenPeerStore(const std::string& stateDir);
  Error saveLocked();

  mutable std::shared_mutex mu;
  std::string path;
  std::map<std::string, PeerRecord> peers;
};

// Opens the store of stateDir. Fails only when "peers.json" exists and cannot
// be read; a file that does not parse is set aside and the store opens empty.
Result<std::shared_ptr<PeerStore>> OpenPeerStore(const std::string& stateDir);

}  // namespace lk::core
