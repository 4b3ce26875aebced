/*
 * Keeps one browser route per peer ID. Each route pairs a LanRoute, which chooses between the
 * server's home address and the peer link's forward port, with a FrontProxy on the first free port
 * from the peer's base port, and with a supervisor thread that reruns that choice on every tick or
 * poke. routeFor creates or refreshes an entry under the table mutex, then runs one check outside
 * it. dropRoute unlists the entry, stops its supervisor and closes its proxy, and parks it in
 * retired until reap can join the ended thread. The proxy's I/O thread reads the fields that
 * checks write under the route's mutex.
 */
#include "connect/route/table.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread_start.h"
#include "base/wake_signal.h"
#include "connect/common/log.h"
#include "connect/link/links.h"
#include "connect/route/hello.h"
#include "connect/route/proxy.h"
#include "lkp2p/facade.h"

namespace lk::connect {
namespace {

// Ports tried run from portFor(peer) to that value plus 19; the first one that listens is used.
constexpr int kFrontPorts = 20;

// One server's route: where its requests go and why.
class LanRoute : public ProxyRoute {
 public:
  LanRoute(const RouteDeps& deps, std::string peer, std::string srvID, std::string p2pAddr)
      : deps_(deps), peer_(std::move(peer)), srvID_(std::move(srvID)), p2pAddr_(std::move(p2pAddr)) {}

  // home_ is read without the lock. Even while it is true, there is no upstream until a check has
  // confirmed an address (lanTr_) that yields a non-empty host. TLS is used exactly when a
  // fingerprint was stored with that address.
  std::optional<Upstream> lanUpstream() override {
    if (!home_) return std::nullopt;
    std::lock_guard lock(mu_);
    std::string host = hostOf(lan_);
    if (!lanTr_ || host.empty()) return std::nullopt;
    return Upstream{host, lanSch_ == "https", fp_, kLanDialTimeout};
  }

  Upstream peerUpstream() override {
    std::lock_guard lock(mu_);
    return Upstream{p2pAddr_, false, "", kP2pDialTimeout};
  }

  // Once home_ is false, lanUpstream returns nothing and the following requests take the peer
  // link. The poke makes the supervisor recheck at once rather than after a tick, so the route can
  // go home again as soon as the LAN answers.
  void lanFailed(const std::string& why) override {
    home_ = false;
    poke();
    deps_.log(fmt::format("家裡位址連不上（{}），改走點對點", why));
  }

  void poke() { kick_.send(); }
  void setP2pAddr(std::string addr) {
    std::lock_guard lock(mu_);
    p2pAddr_ = std::move(addr);
  }

  std::string mode() const {
    if (!home_) return "經點對點";
    std::lock_guard lock(mu_);
    return "在家，直接連 " + lan_;
  }

  RouteTable::View view() const {
    std::lock_guard lock(mu_);
    return {0, home_.load(), lan_, fp_, p2pAddr_};
  }

  // Decides between the LAN and the peer link; never runs twice at once.
  void check() {
    // Checks may come from both routeFor and the supervisor; this lock serializes them. A server
    // record that no longer exists keeps the route away.
    std::lock_guard once(checkMu_);
    auto rec = deps_.findServer(srvID_);
    if (!rec) {
      home_ = false;
      return;
    }
    std::string known, addr;
    {
      std::lock_guard lock(mu_);
      known = fp_;
      addr = p2pAddr_;
    }
    std::string fp = known, reported;
    // The reply counts only when its ID matches the record. Only then do the reported LAN address
    // (slashes trimmed) and a non-empty TLS fingerprint replace the local values.
    auto hello = [&] {
      helloReply h = deps_.p2pHello(addr);
      if (h.id.empty() || h.id != rec->ID) return;
      reported = trimSlashes(h.lan);
      if (!h.tls.empty()) fp = h.tls;
    };
    // With no fingerprint known yet, the peer link is asked first, so the base address can be
    // tried with the fingerprint it reports. Example: a reply with fingerprint X makes quickHello
    // check base against X.
    if (known.empty()) hello();

    const std::string base = trimSlashes(rec->Base);
    std::string candidate;
    bool atHome = false;
    if (!base.empty() && deps_.quickHello(base, rec->ID, fp)) {
      candidate = base;
      atHome = true;
    } else {
      // With a known fingerprint, the peer-link hello runs only after base failed. Either way,
      // hello runs at most once per check.
      if (!known.empty()) hello();
      // An address equal to base is not retried, because base just failed. A new one is saved to
      // the record with a trailing slash, while mu_ is not held.
      if (!reported.empty() && reported != base && deps_.quickHello(reported, rec->ID, fp)) {
        deps_.log(fmt::format("家裡的位址換成 {}（{}）", reported, rec->Name));
        deps_.updServer(rec->ID, [&](server& s) { s.Base = reported + "/"; });
        candidate = reported;
        atHome = true;
      }
    }
    if (atHome) {
      std::lock_guard lock(mu_);
      // The fingerprint is stored only with a confirmed address. One learned during a check that
      // stays away is dropped.
      if (candidate != lan_ || fp != fp_ || !lanTr_) {
        lan_ = candidate;
        fp_ = fp;  // stored only together with a confirmed address
        lanTr_ = true;
        lanSch_ = fp.empty() ? "http" : "https";
      }
    }
    // Stored after the address fields, so a later lanUpstream that sees true finds the confirmed
    // address.
    home_ = atHome;
  }

  // The supervisor: a check every tick or kick until the route is dropped.
  void loop() {
    for (;;) {
      // Returns on a tick or a kick. drop sets dropped_ before it pokes, so the wake always sees
      // it.
      kick_.waitFor(nullptr, deps_.tick, *deps_.clock);
      if (dropped_) return;
      bool was = home_;
      check();
      if (home_ != was) deps_.log("瀏覽器網址的轉送改成：" + mode());
    }
  }

  void drop() {
    dropped_ = true;
    poke();
  }

 private:
  const RouteDeps& deps_;
  const std::string peer_, srvID_;
  std::atomic<bool> home_{false};
  std::atomic<bool> dropped_{false};
  mutable std::mutex mu_;  // guards the members below
  std::string p2pAddr_;
  std::string lan_;
  std::string fp_;
  bool lanTr_ = false;
  std::string lanSch_;
  std::mutex checkMu_;
  WakeSignal kick_;
};

}  // namespace

// ended is set by the supervisor thread when loop returns. reap joins only such threads, so it
// never waits under the table mutex.
struct RouteTable::Impl {
  struct Entry {
    std::shared_ptr<LanRoute> route;
    std::unique_ptr<FrontProxy> proxy;
    std::thread supervisor;
    std::atomic<bool> ended{false};
  };

  explicit Impl(RouteDeps d) : deps(std::move(d)) {}

  RouteDeps deps;
  ProxyIo io;  // before the entries: their proxies are closed before it stops
  mutable std::mutex mu;  // lanRoutes
  std::map<std::string, std::shared_ptr<Entry>> routes;
  std::vector<std::shared_ptr<Entry>> retired;  // dropped, supervisor not joined yet

  // Joins the supervisors of dropped routes that have ended (under mu).
  void reap() {
    for (auto it = retired.begin(); it != retired.end();) {
      if ((*it)->ended) {
        (*it)->supervisor.join();
        it = retired.erase(it);
      } else {
        ++it;
      }
    }
  }
};

// The lambdas hold servers by reference, so the list must outlive every table built from these
// deps.
RouteDeps appRouteDeps(ServerList& servers) {
  RouteDeps d;
  d.findServer = [&servers](std::string_view id) { return servers.find(id); };
  d.updServer = [&servers](std::string_view id, const std::function<void(server&)>& f) { servers.update(id, f); };
  d.portFor = [](std::string_view peer) { return lkp2p::PortFor(peer); };
  d.hostName = [](std::string_view peer) { return nameFor(peer); };
  d.p2pHello = p2pHello;
  d.quickHello = quickHello;
  d.log = [](const std::string& line) { logLine(line); };
  return d;
}

RouteTable::RouteTable(RouteDeps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {}

// Entries are taken out under the lock, and every route is dropped and every proxy closed before
// any join. A supervisor in the middle of a check finishes that check before its join returns.
RouteTable::~RouteTable() {
  std::vector<std::shared_ptr<Impl::Entry>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [peer, e] : impl_->routes) all.push_back(e);
    impl_->routes.clear();
    for (auto& e : impl_->retired) all.push_back(e);
    impl_->retired.clear();
  }
  for (auto& e : all) {
    e->route->drop();
    e->proxy->close();
  }
  for (auto& e : all) {
    if (e->supervisor.joinable()) e->supervisor.join();
  }
}

// On an existing route the forward port may have changed. The route takes the new address, and the
// poke rechecks it in the background instead of before returning.
Result<int> RouteTable::routeFor(int forwardPort, const server& rec) {
  const std::string p2pAddr = "127.0.0.1:" + std::to_string(forwardPort);
  std::shared_ptr<Impl::Entry> e;
  {
    std::lock_guard lock(impl_->mu);
    impl_->reap();
    if (auto it = impl_->routes.find(rec.Peer); it != impl_->routes.end()) {
      it->second->route->setP2pAddr(p2pAddr);
      it->second->route->poke();
      return it->second->proxy->port();
    }
    auto route = std::make_shared<LanRoute>(impl_->deps, rec.Peer, rec.ID, p2pAddr);
    const int base = impl_->deps.portFor(rec.Peer);
    Error last;
    std::unique_ptr<FrontProxy> proxy;
    for (int i = 0; i < kFrontPorts && !proxy; ++i) {
      auto l = FrontProxy::listen(impl_->io, base + i, route, {impl_->deps.hostName(rec.Peer)});
      if (l) {
        proxy = std::move(*l);
      } else {
        last = l.error();
      }
    }
    // The loop always runs at least once, so last holds the error of the final port tried.
    if (!proxy) return last;
    e = std::make_shared<Impl::Entry>();
    e->route = route;
    e->proxy = std::move(proxy);
    // Started here, under the table's lock, so that a drop always finds it; it
    // waits a tick or a kick before its first check, and checks never overlap.
    // Without it there is no route: its proxy closes with the entry.
    auto supervisor = startThread([route, e = e.get()] {
      route->loop();
      e->ended = true;
    });
    if (!supervisor) return wrapf("route supervisor thread", supervisor.error());
    e->supervisor = std::move(*supervisor);
    impl_->routes[rec.Peer] = e;
  }
  // Runs outside the table mutex because it makes network calls. A supervisor check at the same
  // time waits on checkMu_.
  e->route->check();
  const int port = e->proxy->port();
  impl_->deps.log(fmt::format("{}：瀏覽器網址的轉送在 127.0.0.1:{}（{}）", rec.Name, port, e->route->mode()));
  return port;
}

// Does not join. The entry stays in retired until a later reap or the destructor joins its
// supervisor.
void RouteTable::dropRoute(const std::string& peerID) {
  std::lock_guard lock(impl_->mu);
  impl_->reap();
  auto it = impl_->routes.find(peerID);
  if (it == impl_->routes.end()) return;
  auto e = it->second;
  impl_->routes.erase(it);
  e->route->drop();
  e->proxy->close();
  impl_->retired.push_back(e);
}

// The entry is copied under the table mutex, and the route's own mutex is taken only after that is
// released.
std::optional<RouteTable::View> RouteTable::view(const std::string& peerID) const {
  std::shared_ptr<Impl::Entry> e;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->routes.find(peerID);
    if (it == impl_->routes.end()) return std::nullopt;
    e = it->second;
  }
  View v = e->route->view();
  v.frontPort = e->proxy->port();
  return v;
}

}  // namespace lk::connect
