#pragma once
// The watches (connect/watch): the connection check, the network and relay
// watches and the away rule. They use connect/common; everything else of the
// app reaches them through WatchDeps, which the owner fills.
//
// What the connection, network and relay watches use of the rest of the app,
// passed in so that tests run them with doubles and in virtual time.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "connect/common/servers.h"

namespace lk::connect {

struct WatchDeps {
  std::function<std::vector<server>()> servers;                       // copy of the list
  std::function<Result<std::string>(const server&)> srvBase;          // where it answers now
  std::function<void(const std::string& peerID)> reconnect;           // facade Reconnect
  std::function<std::string()> state;                                 // facade State JSON
  std::function<std::string(std::string_view id)> aiState;            // description state word
  std::function<bool(const std::string& base, const server&)> helloID;
  std::function<void()> aiKick;                                       // wakes the description loop
  std::function<std::string()> netKey;                                // the computer's address key
  // A time that goes on while the computer sleeps and never jumps with the
  // wall clock (the boot-time clock on Linux).
  std::function<MonoTime()> sleepCountingNow;
  std::function<void(const std::string& line)> log;
  Clock* clock = &realClock();  // waits and the relay schedule
};

}  // namespace lk::connect
