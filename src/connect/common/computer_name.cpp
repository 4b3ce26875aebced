/*
 * Picks the name shown to a home server: the pretty host name, else the host name trimmed of local
 * suffixes.
 */
#include "connect/common/computer_name.h"

#include "base/text.h"
#include "platform/host_name.h"

namespace lk::connect {

std::string stripHostSuffixes(std::string host) {
  // Order matters: "pc.lan.local" becomes "pc", but "pc.local.lan" becomes "pc.local".
  if (hasSuffix(host, ".local")) host.resize(host.size() - 6);
  if (hasSuffix(host, ".lan")) host.resize(host.size() - 4);
  return host;
}

std::string computerName() {
  std::string pretty = platform::prettyHostName();
  if (!pretty.empty()) return pretty;
  return stripHostSuffixes(platform::hostName());
}

}  // namespace lk::connect
