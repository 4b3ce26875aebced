#pragma once
// The browser route (connect/route): the route table, the front proxies and
// the hello check. It uses connect/link (links, home-server calls) and
// connect/common.
//
// The browser route of each paired server: the table of routes by peer ID,
// each with its front proxy (proxy.h), the choice between the LAN
// ("home") and the peer link, and a supervisor that rechecks that choice
// every 15 s and when kicked.
//
// Locks: the table's mutex is held only for lookups and changes (and while a
// new route opens its listener); a route's own mutex guards its addresses and
// fingerprint and is never held across network calls. Table mutex first,
// never the other way round. The server list's lock is taken only inside the
// findServer and updServer collaborators, with neither of ours held.
//
// Threads: one supervisor per route and the proxies' I/O thread, all stopped
// and joined by the destructor.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "connect/common/servers.h"
#include "connect/link/homecall.h"

namespace lk::connect {

struct RouteDeps {
  // A copy of the server record with that ID.
  std::function<std::optional<server>(std::string_view id)> findServer;
  // Changes the record with that ID and saves the list.
  std::function<void(std::string_view id, const std::function<void(server&)>&)> updServer;
  // First front port of a peer.
  std::function<int(std::string_view peerID)> portFor;
  // The browser's host name for a peer ("lk-xxxxxxxx.localhost").
  std::function<std::string(std::string_view peerID)> hostName;
  std::function<helloReply(const std::string& p2pAddr)> p2pHello;
  std::function<bool(const std::string& address, const std::string& id, const std::string& fp)> quickHello;
  std::function<void(const std::string& line)> log;
  Clock* clock = &realClock();
  std::chrono::milliseconds tick{15000};
};

// The app's collaborators: its server list, the facade's PortFor, the real
// hello checks and the app's log.
RouteDeps appRouteDeps(ServerList& servers);

class RouteTable {
 public:
  explicit RouteTable(RouteDeps deps);
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // The front port of the server's route; a new route is checked once before
  // this returns, so the first request already goes the right way. An existing
  // route takes the new forward port and is rechecked in the background.
  // Fails, storing no route, with the listen error of the last of its front
  // ports, or when the system refuses the route a thread.
  Result<int> routeFor(int forwardPort, const server& rec);
  // Removes the peer's route: its port refuses connections from now on and its
  // open connections are closed. Does not block (callable under the server
  // list's lock).
  void dropRoute(const std::string& peerID);

  // What a route is doing now (tests, diagnostics).
  struct View {
    int frontPort = 0;
    bool home = false;
    std::string lan, fp, p2pAddr;
  };
  std::optional<View> view(const std::string& peerID) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lk::connect
