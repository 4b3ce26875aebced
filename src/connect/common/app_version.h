#pragma once
// The app's version: build date and build number, a build setting.
#include <string>

#include "connect/common/build_settings.h"

namespace lk::connect {

namespace detail {
inline std::string& appVersionSlot() {
  static std::string v = build::kAppVersion;
  return v;
}
}  // namespace detail

inline std::string appVersion() { return detail::appVersionSlot(); }

// Replaces the version for the rest of the process. Only test programs call it,
// before anything else runs.
inline void setAppVersion(std::string v) { detail::appVersionSlot() = std::move(v); }

}  // namespace lk::connect
