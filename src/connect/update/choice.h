#pragma once
// Which package of the lists, if any, this app should offer.
#include <optional>
#include <string_view>
#include <vector>

#include "connect/update/list.h"

namespace lk::connect {

struct ChoiceRules {
  std::string_view platform;    // this build's platform string
  std::string_view base;        // the update base; packages lie below base + "/apps/"
  std::string_view appVersion;  // the running version
};

// Among entries of this platform whose version is a release version, whose
// address lies below base + "/apps/" and which are newer than the running
// version: the greatest by verCmp (the first of equals), or none.
std::optional<pkgInfo> chooseUpdate(const std::vector<pkgInfo>& entries, const ChoiceRules& rules);

}  // namespace lk::connect
