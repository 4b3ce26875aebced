#pragma once
// "channel.json": whether the user follows the beta channel, and the release
// rows learned from verified update lists, taught back to the version labels at
// every start.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "connect/update/list.h"
#include "ver/release_tables.h"

namespace lk::connect {

struct chanPrefs {
  bool Beta = false;
  std::map<std::int64_t, std::string> Stable;  // build -> public version
  std::vector<std::int64_t> BetaB;             // ascending
};

// The file's form: members "beta", "stable" (keys are builds in decimal, sorted
// as text) and "betaBuilds", each omitted when empty.
std::string encodeChan(const chanPrefs& p);
// Members that do not decode stay empty; nothing fails.
chanPrefs decodeChan(std::string_view text);

// The file with its lock (chanMu). Reads and read-change-write cycles hold the
// lock, so two changes made at the same time both survive. Callers may hold the
// update lock (updMu) while calling; this class never takes it.
class ChannelFile {
 public:
  ChannelFile(std::string path, ver::ReleaseTables& tables) : path_(std::move(path)), tables_(tables) {}

  // A missing or unreadable file gives empty preferences.
  chanPrefs chanLoad() const;
  // Reads, applies the change and writes the file whole (0600); a failed write
  // is ignored.
  void chanSave(const std::function<void(chanPrefs&)>& change);
  // Teaches the saved rows to the version labels (once, at start-up).
  void chanInit();
  // Learns the release rows of a verified list and saves every known row.
  void chanLearn(const std::vector<pkgInfo>& list);

 private:
  chanPrefs loadLocked() const;

  const std::string path_;
  ver::ReleaseTables& tables_;
  mutable std::mutex mu_;  // chanMu
};

}  // namespace lk::connect
