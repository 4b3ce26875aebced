#pragma once
// Forwarding rules and their file "application.json": the two rule records,
// the checks every rule passes, and the file's encoding.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lk::forward {

// Client side: a loopback listener whose connections or flows go to a service
// of one paired peer.
struct Forward {
  std::string ID;
  std::string Protocol;  // "tcp" or "udp"
  std::string Listen;    // numeric loopback address and port
  std::string PeerID;
  std::string ServiceID;
  bool operator==(const Forward&) const = default;
};

// Service side: a loopback target that the listed paired peers may reach.
struct Service {
  std::string ID;
  std::string Protocol;
  std::string Target;
  std::vector<std::string> AllowedPeers;  // 1 to 64
  bool operator==(const Service&) const = default;
};

struct diskConfig {
  int Version = 1;
  std::vector<Service> Services;
  std::vector<Forward> Forwards;
};

inline constexpr std::size_t kMaxAllowedPeers = 64;

using PairedFn = std::function<bool(const std::string& peerID)>;

// Splits "host:port" or "[host]:port"; errors name the address as given.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

// A numeric 127.0.0.0/8 or ::1 address with a port from 1 to 65535.
Error validLoopbackAddr(std::string_view addr);

Error validateForward(const Forward& f, const PairedFn& paired);
Error validateService(const Service& s, const PairedFn& paired);

// The file text: two-space indent, lists sorted by ID, an empty list as null,
// one line feed at the end.
std::string encodeDiskConfig(std::vector<Service> services, std::vector<Forward> forwards);

// Parses the file text; fails on anything that is not a version 1 document.
// Entries are returned as written, unchecked.
Result<diskConfig> decodeDiskConfig(std::string_view text);

}  // namespace lk::forward
