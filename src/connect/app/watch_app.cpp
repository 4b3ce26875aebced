/*
 * Builds the WatchDeps the watches call, each member a lambda or function over the app's server
 * list, peer facade, description state, home-server helpers and log. The lambdas keep references,
 * so servers and facade must outlive the returned value.
 */
#include "connect/app/watch_app.h"

#include <time.h>

#include "connect/common/log.h"
#include "connect/describe/loop.h"
#include "connect/describe/state.h"
#include "connect/link/homecall.h"
#include "connect/watch/deps.h"
#include "connect/watch/net.h"
#include "lkp2p/facade.h"

namespace lk::connect {

WatchDeps appWatchDeps(ServerList& servers, lkp2p::Facade& facade) {
  WatchDeps d;
  d.servers = [&servers] { return servers.list(); };
  d.srvBase = [](const server& rec) { return srvBase(rec); };
  d.reconnect = [&facade](const std::string& peer) { facade.Reconnect(peer); };
  d.state = [&facade] { return facade.State(); };
  d.aiState = [](std::string_view id) { return aiGet(id).State; };
  d.helloID = [](const std::string& base, const server& rec) { return helloID(base, rec); };
  d.aiKick = aiKick;
  d.netKey = netKey;
  // CLOCK_BOOTTIME keeps counting while the system is suspended, so waits measured with it include
  // sleep time.
  d.sleepCountingNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return MonoTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  };
  d.log = [](const std::string& line) { logLine(line); };
  return d;
}

}  // namespace lk::connect
