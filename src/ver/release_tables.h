#pragma once
// Build numbers to public versions and channels, and the display label shown
// to people ("1.0.1 (370) Alpha"). The built-in rows are text compiled into the
// program; signed update lists teach further stable and beta rows at run time.
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <set>
#include <utility>
#include <vector>

namespace lk::ver {

// Built-in release log: "BUILD VERSION" for a stable release, "BUILD beta" for
// a beta build.
extern const std::string_view kReleaseLog;
// Built-in public-version table: "VERSION FIRSTBUILD".
extern const std::string_view kPublicVersions;

using StableMap = std::map<std::int64_t, std::string>;

struct ReleaseList {
  StableMap stable;               // build -> public version
  std::vector<std::int64_t> beta;  // ascending
};

// The stable and beta tables with their lock. The process uses one instance
// (see the free functions below); tests build their own.
class ReleaseTables {
 public:
  // Reads both texts once. Rows of these texts are trusted: the version of a
  // release-log row is not checked with validVersion.
  explicit ReleaseTables(std::string_view releaseLog = kReleaseLog,
                         std::string_view publicVersions = kPublicVersions);

  // Adds stable rows with build > 0 and a valid version (replacing an earlier
  // version of the same build) and beta builds > 0.
  void Learn(const StableMap& stable, const std::vector<std::int64_t>& beta);
  // Everything known, built-in rows included.
  ReleaseList Releases() const;
  // Public version of a build, or "".
  std::string Marketing(std::int64_t build) const;
  // "stable", "beta", "alpha" or "".
  std::string Channel(std::int64_t build) const;
  // Display label of an internal version text; the text itself when no public
  // version applies.
  std::string Label(std::string_view version) const;

 private:
  std::string marketingTable(std::int64_t build) const;
  std::string marketingLocked(std::int64_t build) const;
  std::string channelLocked(std::int64_t build) const;

  mutable std::shared_mutex mu_;
  StableMap stable_;
  std::set<std::int64_t> beta_;
  // Public-version rows in text order; fixed after construction, read without mu_.
  std::vector<std::pair<std::string, std::int64_t>> publicRows_;
};

// The process-wide tables, started from the built-in texts.
ReleaseTables& defaultTables();

void Learn(const StableMap& stable, const std::vector<std::int64_t>& beta);
ReleaseList Releases();
std::string Marketing(std::int64_t build);
std::string Channel(std::int64_t build);
std::string Label(std::string_view version);

}  // namespace lk::ver
