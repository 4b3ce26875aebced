#pragma once
// The app's version: build date and build number, fixed at build time.
#include <string>

namespace lk::connect {

inline std::string appVersion() { return "2026.11.09-370"; }

}  // namespace lk::connect
