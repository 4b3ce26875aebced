/*
 * Runs a background loop that keeps a UDP port mapping on the home router. The result is published
 * in current_ under mu_, and waiters are woken through cv_. Start spawns run once. run repeatedly
 * checks the default route, tries UPnP and then NAT-PMP, stores the result, and sleeps until
 * renewal or retry; on Stop it removes its mapping with the protocol that made it. mapUPnP records
 * the control endpoint it used so that removal reaches the same gateway.
 */
#include "p2p/port_mapping.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/thread_start.h"
#include "p2p/ssdp.h"

namespace lk::p2p {

Error PortMapper::Start() {
  std::lock_guard<std::mutex> l(mu_);
  // Starting twice, or after Stop, does nothing, so a stopped mapper never restarts.
  if (t_.joinable() || stop_) return {};
  auto t = startThread([this] { run(); });
  if (!t.ok()) return wrapf("port mapping", t.error());
  t_ = std::move(*t);
  return {};
}

void PortMapper::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // The join is skipped when Stop runs on the mapping thread itself, because a thread cannot join
  // itself.
  if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
}

std::optional<Multiaddr> PortMapper::Mapped() const {
  std::lock_guard<std::mutex> l(mu_);
  if (!current_) return std::nullopt;
  auto m = Multiaddr::parse("/ip4/" + current_->ip + "/udp/" + std::to_string(current_->port) + "/quic-v1");
  if (!m.ok()) return std::nullopt;
  return *m;
}

bool PortMapper::WaitMapped(Duration d) const {
  std::unique_lock<std::mutex> l(mu_);
  // Returns false when the wait times out, and also when Stop wakes it with no mapping present.
  return cv_.wait_for(l, d, [&] { return current_.has_value() || stop_; }) && current_.has_value();
}

namespace {
// The IPv4 default route of this thread's network namespace (the library's
// own lookup reads the process's).
struct DefaultRoute {
  bool present = false;
  in_addr_t gateway = 0;  // network byte order; 0 for a route straight out of a link
};

DefaultRoute defaultRoute() {
  DefaultRoute r;
  // The columns are interface, destination, gateway, flags, refcount, use, metric and mask, with
  // addresses in hex. Only an up route whose destination and mask are both zero is a default
  // route.
  std::FILE* f = std::fopen("/proc/thread-self/net/route", "r");
  if (!f) return r;
  char line[256];
  if (std::fgets(line, sizeof line, f)) {  // header
    while (std::fgets(line, sizeof line, f)) {
      char ifname[64];
      unsigned long dest = 0, gate = 0, mask = 0;
      unsigned flags = 0, refs = 0, use = 0, metric = 0;
      if (std::sscanf(line, "%63s %lx %lx %x %u %u %u %lx", ifname, &dest, &gate, &flags, &refs, &use, &metric,
                      &mask) != 8 ||
          dest != 0 || mask != 0 || !(flags & 0x1))  // RTF_UP
        continue;
      // A default route straight out of a link marks the machine online but leaves gateway 0,
      // which makes NAT-PMP give up. Scanning continues in case a later default route has a
      // gateway.
      r.present = true;
      if (flags & 0x2) {  // RTF_GATEWAY
        r.gateway = static_cast<in_addr_t>(gate);  // already in network order as the kernel prints it
        break;
      }
    }
  }
  std::fclose(f);
  return r;
}

// One NAT-PMP exchange: retries on the library's schedule for at most 6 s.
int natpmpAnswer(natpmp_t* n, natpmpresp_t* resp, const std::atomic<bool>* stop) {
  int r;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  do {
    // poll, not select: no fd_set for a socket we own, whatever its number.
    timeval tv{};
    getnatpmprequesttimeout(n, &tv);
    // Each wait is capped at one second so the six-second limit is checked often. A negative
    // timeout polls without waiting.
    if (tv.tv_sec > 1) tv.tv_sec = 1;
    pollfd p{n->s, POLLIN, 0};
    ::poll(&p, 1, tv.tv_sec < 0 ? 0 : static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000));
    r = readnatpmpresponseorretry(n, resp);
  } while (r == NATPMP_TRYAGAIN && std::chrono::steady_clock::now() < until && !(stop && *stop));
  return r;
}
}  // namespace

void PortMapper::run() {
  for (;;) {
    bool upnpBefore;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) break;
      // After a UPnP mapping, a failed UPnP renewal does not fall through to NAT-PMP in the same
      // round. current_ is cleared, so the next round may try NAT-PMP.
      upnpBefore = current_ && current_->upnp;
    }
    // Off-line there is no router to ask, and a mapping made before stands
    // for nothing until the network is back.
    bool online = defaultRoute().present;
    std::optional<Result> r;
    if (online) r = mapUPnP(false);
    if (online && !r && !upnpBefore) r = mapNatPmp(false);
    std::unique_lock<std::mutex> l(mu_);
    current_ = r;
    cv_.notify_all();
    // With the default options this renews after 30 minutes of a one-hour lease. Online without a
    // mapping it retries after 5 minutes, and offline it rechecks the route every 30 seconds.
    cv_.wait_for(l, r ? o_.lease / 2 : online ? o_.retry : std::min(o_.retry, o_.routeCheck), [&] { return stop_; });
    if (stop_) break;
  }
  bool had, upnp;
  {
    std::lock_guard<std::mutex> l(mu_);
    had = current_.has_value();
    upnp = had && current_->upnp;
    current_.reset();
  }
  // Removal uses the protocol that made the mapping, and only when a route exists to reach the
  // router.
  if (had && defaultRoute().present) upnp ? (void)mapUPnP(true) : (void)mapNatPmp(true);
}

std::optional<PortMapper::Result> PortMapper::mapUPnP(bool remove) {
  std::string port = std::to_string(o_.port);
  if (remove) {
    if (!controlURL_.empty())
      UPNP_DeletePortMapping(controlURL_.c_str(), serviceType_.c_str(), port.c_str(), "UDP", nullptr);
    return std::nullopt;
  }
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  int igd = 0;
  // Each gateway location is tried in turn until the library reports a connected IGD (return 1).
  // urls are freed for every rejected candidate.
  for (const std::string& loc : ssdpFindGateways(std::chrono::milliseconds(o_.discoverMs))) {
    urls = {};
    data = {};
    igd = UPNP_GetIGDFromUrl(loc.c_str(), &urls, &data, lan, sizeof lan);
    if (igd == 1) break;
    FreeUPNPUrls(&urls);
    urls = {};
  }
  std::optional<Result> out;
  if (igd == 1) {
    std::string lease = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o_.lease).count());
    int rc = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, port.c_str(), port.c_str(), lan,
                                 "talvo-core", "UDP", nullptr, lease.c_str());
    if (rc != UPNPCOMMAND_SUCCESS)  // some routers take only permanent mappings
      rc = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, port.c_str(), port.c_str(), lan,
                               "talvo-core", "UDP", nullptr, "0");
    char ext[40] = {};
    // The mapping counts only when the router also reports a non-empty external address, which
    // becomes the advertised IP.
    if (rc == UPNPCOMMAND_SUCCESS &&
        UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ext) == UPNPCOMMAND_SUCCESS && ext[0]) {
      out = Result{ext, o_.port, true};
      controlURL_ = urls.controlURL;
      serviceType_ = data.first.servicetype;
      lanAddr_ = lan;
    }
  }
  if (igd == 1) FreeUPNPUrls(&urls);
  return out;
}


std::optional<PortMapper::Result> PortMapper::mapNatPmp(bool remove) {
  natpmp_t n;
  in_addr_t gw = defaultRoute().gateway;
  // NAT-PMP needs a gateway address. A route without one, or a NAT-PMP handle that fails to
  // initialise, gives no mapping.
  if (gw == 0 || initnatpmp(&n, 1, gw) < 0) return std::nullopt;
  std::optional<Result> out;
  natpmpresp_t resp{};
  std::uint32_t lifetime =
      remove ? 0 : static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(o_.lease).count());
  // The public address is asked for first. The mapping reply supplies the external port, which may
  // differ from the one requested.
  if (!remove && sendpublicaddressrequest(&n) >= 0 && natpmpAnswer(&n, &resp, nullptr) >= 0 &&
      resp.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &resp.pnu.publicaddress.addr, ip, sizeof ip);
    if (sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, o_.port, o_.port, lifetime) >= 0 &&
        natpmpAnswer(&n, &resp, nullptr) >= 0 && resp.type == NATPMP_RESPTYPE_UDPPORTMAPPING)
      out = Result{ip, resp.pnu.newportmapping.mappedpublicport, false};
  } else if (remove) {
    // A lifetime of 0 with external port 0 asks the router to delete the mapping. The answer is
    // awaited but not checked.
    if (sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, o_.port, 0, 0) >= 0) natpmpAnswer(&n, &resp, nullptr);
  }
  closenatpmp(&n);
  return out;
}

}  // namespace lk::p2p
