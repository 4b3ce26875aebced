#pragma once
// The name under which this computer introduces itself to a home server.
#include <string>

namespace lk::connect {

// The desktop's pretty host name when set, else the host name without one
// trailing ".local" and then without one trailing ".lan".
std::string computerName();

// The host-name part of that rule.
std::string stripHostSuffixes(std::string host);

}  // namespace lk::connect
