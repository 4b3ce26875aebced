#pragma once
// Where this computer's names come from on Linux.
#include <string>

namespace lk::platform {

// The user-visible ("pretty") computer name: systemd-hostnamed's
// PrettyHostname over D-Bus, else PRETTY_HOSTNAME in /etc/machine-info;
// empty when neither is set.
std::string prettyHostName();

// The kernel's host name (gethostname), empty when unavailable.
std::string hostName();

}  // namespace lk::platform
