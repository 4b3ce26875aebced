/*
 * Parses the two built-in texts into a map from stable build to version, a set of beta builds and
 * a list of public-version rows, then answers questions about a build from them. Learn writes
 * under the exclusive lock. Releases, Marketing, Channel and Label take the shared lock and call
 * the ...Locked helpers, which expect the lock to be held already. The public-version rows are
 * written only in the constructor, so marketingTable reads them without the lock. The free
 * functions forward to one function-local static instance built on first use.
 */
#include "ver/release_tables.h"

#include <iterator>
#include <mutex>

#include "ver/version_text.h"

namespace lk::ver {

const std::string_view kReleaseLog =
    "# Release log: \"BUILD VERSION\" for a build released as VERSION,\n"
    "# \"BUILD beta\" for a beta build.\n"
    "367 beta\n"
    "368 1.0\n";

const std::string_view kPublicVersions =
    "# Public versions: \"VERSION FIRSTBUILD\"; a build belongs to the row with\n"
    "# the greatest first build at or below it.\n"
    "1.0 202\n";

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Calls f(first, second) for every line of text that splits into exactly two
// fields at white space and does not start with "#".
template <typename F>
void forEachRow(std::string_view text, F f) {
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // With no newline left, the rest of the text is the last line, so a final row needs no
    // trailing newline.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) i++;
      std::size_t start = i;
      while (i < line.size() && !isSpace(line[i])) i++;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Rows with one or three or more fields are skipped silently. Fields are never empty, so
    // front() is defined here.
    if (fields.size() != 2 || fields[0].front() == '#') continue;
    f(fields[0], fields[1]);
  }
}

}  // namespace

ReleaseTables::ReleaseTables(std::string_view releaseLog, std::string_view publicVersions) {
  forEachRow(releaseLog, [&](std::string_view first, std::string_view second) {
    std::int64_t build = parseDecimal(first).value_or(0);
    // A build that is not a decimal number or is not positive drops the row, so "abc beta" and "0
    // 1.0" are both ignored.
    if (build <= 0) return;
    if (second == "beta") {
      beta_.insert(build);
    } else {
      // A later row for the same build overwrites the earlier version.
      stable_[build] = std::string(second);
    }
  });
  forEachRow(publicVersions, [&](std::string_view version, std::string_view first) {
    std::int64_t build = parseDecimal(first).value_or(0);
    if (build <= 0) return;
    // Duplicate rows are kept; marketingTable chooses among them.
    publicRows_.emplace_back(std::string(version), build);
  });
}

void ReleaseTables::Learn(const StableMap& stable, const std::vector<std::int64_t>& beta) {
  std::unique_lock lock(mu_);
  for (const auto& [build, version] : stable) {
    if (build > 0 && validVersion(version)) stable_[build] = version;
  }
  for (std::int64_t build : beta) {
    if (build > 0) beta_.insert(build);
  }
}

ReleaseList ReleaseTables::Releases() const {
  std::shared_lock lock(mu_);
  // The set iterates in ascending order, which gives the ascending beta vector that ReleaseList
  // promises.
  return ReleaseList{stable_, std::vector<std::int64_t>(beta_.begin(), beta_.end())};
}

std::string ReleaseTables::marketingTable(std::int64_t build) const {
  const std::pair<std::string, std::int64_t>* best = nullptr;
  for (const auto& row : publicRows_) {
    // The strict ">" keeps the earliest text row among rows with the same first build. With the
    // row "1.0 202", build 300 gives "1.0" and build 100 gives "".
    if (row.second <= build && (best == nullptr || row.second > best->second)) best = &row;
  }
  return best ? best->first : std::string();
}

std::string ReleaseTables::marketingLocked(std::int64_t build) const {
  std::string fromTable = marketingTable(build);
  // An exact stable build takes its own version, ahead of the table.
  if (auto it = stable_.find(build); it != stable_.end()) return it->second;
  auto below = stable_.lower_bound(build);  // first stable build >= build
  // When no stable build lies below, the table alone decides. Build 367 with stable {368} gives
  // the table's "1.0".
  if (below == stable_.begin()) return fromTable;
  const std::string& prev = std::prev(below)->second;
  if (fromTable.empty()) return bumpPatch(prev);
  // A newer public version in the table wins over a patch of the last release.
  if (verLess(majorMinor(prev), majorMinor(fromTable))) return fromTable;
  // Build 370 with stable {368: "1.0"} and the row "1.0 202": prev is "1.0", and the table's "1.0"
  // is not newer, so the result is "1.0.1".
  return bumpPatch(prev);
}

std::string ReleaseTables::channelLocked(std::int64_t build) const {
  if (stable_.count(build)) return "stable";
  if (beta_.count(build)) return "beta";
  // A build at or above the first stable build, or any build when nothing is stable, counts as
  // alpha. Build 370 with stable {368} is alpha, while build 300 gets "".
  if (stable_.empty() || build >= stable_.begin()->first) return "alpha";
  return "";
}

std::string ReleaseTables::Marketing(std::int64_t build) const {
  std::shared_lock lock(mu_);
  return marketingLocked(build);
}

std::string ReleaseTables::Channel(std::int64_t build) const {
  std::shared_lock lock(mu_);
  return channelLocked(build);
}

std::string ReleaseTables::Label(std::string_view version) const {
  // Build reads only the text, so it runs before the lock is taken.
  std::int64_t build = Build(version);
  std::shared_lock lock(mu_);
  std::string m = marketingLocked(build);
  // A version with no build gives build 0. No stable build lies below 0 and the constructor drops
  // table rows at 0 or below, so the text comes back unchanged.
  if (m.empty()) return std::string(version);
  std::string channel = channelLocked(build);
  if (channel == "stable") return m;
  std::string label = m + " (" + std::to_string(build) + ")";
  if (channel == "beta") return label + " Beta";
  if (channel == "alpha") return label + " Alpha";
  // Only an empty channel reaches here. Build 300 gives "1.0 (300)".
  return label;
}

ReleaseTables& defaultTables() {
  static ReleaseTables tables;
  return tables;
}

void Learn(const StableMap& stable, const std::vector<std::int64_t>& beta) { defaultTables().Learn(stable, beta); }
ReleaseList Releases() { return defaultTables().Releases(); }
std::string Marketing(std::int64_t build) { return defaultTables().Marketing(build); }
std::string Channel(std::int64_t build) { return defaultTables().Channel(build); }
std::string Label(std::string_view version) { return defaultTables().Label(version); }

}  // namespace lk::ver
