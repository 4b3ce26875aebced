#pragma once
// The watches' collaborators as the app fills them.
#include "connect/common/servers.h"
#include "connect/watch/deps.h"
#include "lkp2p/facade.h"

namespace lk::connect {

// The app's collaborators: its server list and peer facade, the home-server
// calls, the description state and loop, getifaddrs and the log.
WatchDeps appWatchDeps(ServerList& servers, lkp2p::Facade& facade);

}  // namespace lk::connect
