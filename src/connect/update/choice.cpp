/*
 * Picks the single package to offer from the merged list entries. It filters on platform, release
 * pattern and address, then keeps the greatest version that is newer than the running one.
 */
#include "connect/update/choice.h"

#include "base/text.h"
#include "connect/update/version.h"

namespace lk::connect {

std::optional<pkgInfo> chooseUpdate(const std::vector<pkgInfo>& entries, const ChoiceRules& rules) {
  const std::string apps = std::string(rules.base) + "/apps/";
  const pkgInfo* best = nullptr;
  for (const pkgInfo& p : entries) {
    if (p.Platform != rules.platform || !releasePattern(p.Version) || !hasPrefix(p.URL, apps)) continue;
    if (verCmp(p.Version, rules.appVersion) <= 0) continue;
    // The strict comparison keeps the first of equal versions.
    if (!best || verCmp(p.Version, best->Version) > 0) best = &p;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace lk::connect
