// Requests per second through the browser route, driven by bench/route.sh
// (which starts the fake home server and a real peer link in front of it):
//   ROUTE_TLS    the fake home server's HTTPS address ("127.0.0.1:PORT")
//   ROUTE_FP     its certificate fingerprint
//   ROUTE_FWD    the local end of a forward over a peer link to its plain HTTP port
// Each benchmark sends GET /img (a 16 KiB answer the script queues) on kept-alive
// client connections, as a browser loading the images of a page does (at
// home one and six connections at a time, over the peer link one):
//   BM_DirectTls    straight to the server over HTTPS (the peer of LanTls)
//   BM_RouteLanTls  through a route at home, pinned HTTPS toward the server
//   BM_DirectPeer   straight into the forward (the peer of RoutePeer)
//   BM_RoutePeer    through a route on the peer link
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "connect/link/links.h"
#include "connect/route/hello.h"
#include "connect/route/table.h"
#include "http/http_client.h"
#include "lkp2p/facade.h"

namespace {

using namespace lk;
using namespace lk::connect;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One route table with two routes: one at home over HTTPS, one on the peer link.
struct Routes {
  std::mutex mu;
  std::map<std::string, server> servers;
  std::unique_ptr<RouteTable> table;
  int lanFront = 0, peerFront = 0;
  std::string error;

  Routes() {
    const std::string tls = env("ROUTE_TLS"), fp = env("ROUTE_FP"), fwd = env("ROUTE_FWD");
    if (tls.empty() || fp.empty() || fwd.empty()) {
      error = "ROUTE_TLS, ROUTE_FP or ROUTE_FWD not set";
      return;
    }
    RouteDeps d;
    d.findServer = [this](std::string_view id) -> std::optional<server> {
      std::lock_guard lock(mu);
      auto it = servers.find(std::string(id));
      if (it == servers.end()) return std::nullopt;
      return it->second;
    };
    d.updServer = [](std::string_view, const std::function<void(server&)>&) {};
    d.portFor = [](std::string_view peer) { return lkp2p::PortFor(peer); };
    d.hostName = [](std::string_view peer) { return nameFor(peer); };
    // The LAN route learns the fingerprint as over the peer link; the peer
    // route hears nothing and stays there.
    d.p2pHello = [tls, fp](const std::string& addr) {
      if (addr != "127.0.0.1:1") return helloReply{};
      helloReply h;
      h.id = "fakehome";
      h.lan = "https://" + tls;
      h.tls = fp;
      return h;
    };
    d.quickHello = quickHello;
    d.log = [](const std::string&) {};
    table = std::make_unique<RouteTable>(d);
    server lan;
    lan.ID = "fakehome";
    lan.Name = "lan";
    lan.Peer = "peer-lan";
    lan.Base = "https://" + tls + "/";
    server peer = lan;
    peer.ID = "fakehome-peer";
    peer.Name = "peer";
    peer.Peer = "peer-link";
    peer.Base = "";
    {
      std::lock_guard lock(mu);
      servers[lan.ID] = lan;
      servers[peer.ID] = peer;
    }
    auto l = table->routeFor(1, lan);
    auto p = table->routeFor(std::stoi(fwd.substr(fwd.rfind(':') + 1)), peer);
    if (!l.ok() || !p.ok()) {
      error = "routeFor failed";
      return;
    }
    lanFront = *l;
    peerFront = *p;
    auto v = table->view("peer-lan");
    if (!v || !v->home) error = "the LAN route is not at home";
  }
};

Routes& routes() {
  static Routes r;
  return r;
}

void run(benchmark::State& state, const std::string& url, const http::CertCheck& check) {
  if (!routes().error.empty()) {
    state.SkipWithError(routes().error.c_str());
    return;
  }
  http::Session session;
  http::HttpOptions opt;
  opt.timeout = std::chrono::seconds(10);
  opt.maxBody = 1 << 20;
  opt.certCheck = check;
  for (auto _ : state) {
    auto r = session.send("GET", url, {}, {}, opt);
    if (!r.ok() || r->status != 200 || r->body.size() != 16384) {
      state.SkipWithError(r.ok() ? ("status " + std::to_string(r->status)).c_str() : r.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectTls(benchmark::State& state) {
  run(state, "https://" + env("ROUTE_TLS") + "/img", http::pinnedCert(env("ROUTE_FP")));
}
void BM_RouteLanTls(benchmark::State& state) {
  run(state, "http://127.0.0.1:" + std::to_string(routes().lanFront) + "/img", {});
}
void BM_DirectPeer(benchmark::State& state) { run(state, "http://" + env("ROUTE_FWD") + "/img", {}); }
void BM_RoutePeer(benchmark::State& state) {
  run(state, "http://127.0.0.1:" + std::to_string(routes().peerFront) + "/img", {});
}

BENCHMARK(BM_DirectTls)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(6);
BENCHMARK(BM_RouteLanTls)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(6);
// Over the peer link one connection at a time: with two or more, requests
// through the forward itself stall now and then until the client gives up.
BENCHMARK(BM_DirectPeer)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoutePeer)->UseRealTime()->MinTime(2.0);

}  // namespace
