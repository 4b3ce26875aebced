/*
 * Builds network namespaces for tests that are held only by a descriptor, runs programs inside
 * them, and wires several of them into two lab layouts with veth links, addresses, routes,
 * forwarding and nftables rules. Every command goes sh → run → enter: enter starts a thread that
 * joins the namespace with setns, and Subprocess::run started there gives the child that
 * namespace. make creates the namespace on a throwaway thread and then needs sh to bring loopback
 * up. A lab must have make succeed before up, because up dereferences every namespace pointer, and
 * TwoNatLab::cut expects up to have built wan.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <thread>

namespace lk::test {

// unshare moves only the helper thread into the new namespace; fd stays -1 and err holds errno
// when either step fails, which the check after join relies on.
Result<std::unique_ptr<Netns>> Netns::make() {
  int fd = -1;
  int err = 0;
  // The namespace is made by a short-lived thread so the caller's thread
  // stays where it is; the descriptor keeps the namespace alive.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    // /proc/thread-self names this thread's namespace, the new one; the open descriptor keeps the
    // namespace alive after the thread ends.
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) err = errno;
  });
  t.join();
  if (fd < 0) return Error::Errno(err, "make network namespace");
  // From here the Netns owns the descriptor, so returning the error below destroys it and closes
  // fd, which drops the namespace.
  std::unique_ptr<Netns> ns(new Netns(fd));
  // A fresh network namespace starts with its loopback link down.
  if (Error e = ns->sh({"ip", "link", "set", "lo", "up"})) return e;
  return ns;
}

Netns::~Netns() { ::close(fd_); }

// Another program can open this path while this process lives and the descriptor is open; for
// example, pid 4242 with fd 7 gives "/proc/4242/fd/7".
std::string Netns::path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

void Netns::enter(const std::function<void()>& fn) const {
  std::thread t([&] {
    // When setns fails, fn never runs and nothing is reported here; run notices this because its
    // preset result stays untouched.
    if (::setns(fd_, CLONE_NEWNET) != 0) return;
    fn();
  });
  t.join();
}

SubprocessResult Netns::run(const std::vector<std::string>& argv, const std::string& input) const {
  SubprocessResult r;
  // Kept only when enter could not join the namespace: status stays -1 and err carries this text.
  r.err = "could not enter the namespace";
  enter([&] { r = Subprocess::run(argv, input, {.pipeStderr = true}, std::chrono::seconds(10)); });
  return r;
}

Error Netns::sh(const std::vector<std::string>& argv, const std::string& input) const {
  auto r = run(argv, input);
  // Any other status fails, including -1 for a timeout or a failed start.
  if (r.status == 0) return {};
  std::string cmd;
  // Joins the arguments with single spaces, so {"ip","link","set","lo","up"} is reported as "ip
  // link set lo up".
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return Error::New(cmd + ": status " + std::to_string(r.status) + ": " + r.err);
}

namespace {

// Creates both ends in a, moves ifB into b at creation through b's path, gives each end its
// address and only then brings the links up; stops at the first failing command.
Error vethPair(const Netns& a, const std::string& ifA, const std::string& addrA, const Netns& b, const std::string& ifB,
               const std::string& addrB) {
  if (Error e = a.sh({"ip", "link", "add", ifA, "type", "veth", "peer", "name", ifB, "netns", b.path()})) return e;
  if (Error e = a.sh({"ip", "addr", "add", addrA, "dev", ifA})) return e;
  if (Error e = b.sh({"ip", "addr", "add", addrB, "dev", ifB})) return e;
  if (Error e = a.sh({"ip", "link", "set", ifA, "up"})) return e;
  return b.sh({"ip", "link", "set", ifB, "up"});
}

// A home router: masquerade on the way out; from outside only answers to
// what went out pass, and (unless plain) nothing else leaves a conntrack
// entry behind. "wan0" faces the internet, "lan0" the home.
std::string homeRouterRules(bool plain) {
  const std::string masquerade =
      "  chain postrouting { type nat hook postrouting priority srcnat; policy accept; oifname \"wan0\" masquerade; }\n";
  const std::string filter =
      "  chain forward { type filter hook forward priority filter; policy drop;\n"
      "    ct state established,related accept; iifname \"lan0\" oifname \"wan0\" accept; }\n"
      "  chain input { type filter hook input priority filter; policy accept; iifname \"wan0\" ct state new drop; }\n";
  // With plain set, only the postrouting masquerade chain goes into table lknat; the forward and
  // input chains are left out.
  return "table ip lknat {\n" + masquerade + (plain ? "" : filter) + "}\n";
}

// Fills the pointers in order and stops at the first failure with its message in why; namespaces
// made before the failure stay assigned.
bool makeAll(std::initializer_list<std::unique_ptr<Netns>*> all, std::string* why) {
  for (auto* ns : all) {
    auto made = Netns::make();
    if (!made) {
      *why = made.error().message();
      return false;
    }
    *ns = std::move(*made);
  }
  return true;
}

}  // namespace

bool TwoNatLab::make(std::string* why) { return makeAll({&wan, &ra, &rb, &na, &nb}, why); }

// The veth pairs come first, because the default routes below name gateways that only become
// reachable once both ends are addressed and up.
Error TwoNatLab::up() {
  // wan routes between the two routers and holds the servers' address.
  if (Error e = vethPair(*wan, "wa", "10.99.1.1/24", *ra, "wan0", std::string(kRouterA) + "/24")) return e;
  if (Error e = vethPair(*wan, "wb", "10.99.2.1/24", *rb, "wan0", std::string(kRouterB) + "/24")) return e;
  if (Error e = vethPair(*ra, "lan0", "10.1.0.1/24", *na, "eth0", std::string(kHostA) + "/24")) return e;
  if (Error e = vethPair(*rb, "lan0", "10.2.0.1/24", *nb, "eth0", std::string(kHostB) + "/24")) return e;
  // A /32 on wan's loopback gives servers run inside wan an address that both routers reach
  // through their default routes.
  if (Error e = wan->sh({"ip", "addr", "add", std::string(kServerIP) + "/32", "dev", "lo"})) return e;
  // Like the internet, wan drops what is sent to a private home network
  // without a word: a dial to a LAN address from outside hears nothing.
  for (const char* home : {"10.1.0.0/24", "10.2.0.0/24"}) {
    // A blackhole route discards the packet without any ICMP reply, so a dial to a home address
    // from outside times out instead of being refused.
    if (Error e = wan->sh({"ip", "route", "add", "blackhole", home})) return e;
  }
  for (auto [ns, gw] : {std::pair{ra.get(), "10.99.1.1"}, std::pair{rb.get(), "10.99.2.1"},
                        std::pair{na.get(), "10.1.0.1"}, std::pair{nb.get(), "10.2.0.1"}}) {
    if (Error e = ns->sh({"ip", "route", "add", "default", "via", gw})) return e;
  }
  for (auto* ns : {wan.get(), ra.get(), rb.get()}) {
    // Only wan and the routers forward packets; the hosts and the public host are left as they
    // are.
    if (Error e = ns->sh({"sysctl", "-qw", "net.ipv4.ip_forward=1"})) return e;
  }
  for (auto* ns : {ra.get(), rb.get()}) {
    // The rule text is fed to nft on standard input ("-f -").
    if (Error e = ns->sh({"nft", "-f", "-"}, homeRouterRules(plain))) return e;
  }
  return {};
}

bool PublicNatLab::make(std::string* why) { return makeAll({&wan, &router, &home, &pub}, why); }

Error PublicNatLab::up() {
  if (Error e = vethPair(*wan, "wa", "11.99.1.1/24", *router, "wan0", std::string(kRouter) + "/24")) return e;
  if (Error e = vethPair(*wan, "wb", "11.99.2.1/24", *pub, "eth0", std::string(kPublicHost) + "/24")) return e;
  if (Error e = vethPair(*router, "lan0", "10.1.0.1/24", *home, "eth0", std::string(kHost) + "/24")) return e;
  if (Error e = wan->sh({"ip", "addr", "add", std::string(kServerIP) + "/32", "dev", "lo"})) return e;
  // Only the one home network exists here, so it is the only range blackholed.
  if (Error e = wan->sh({"ip", "route", "add", "blackhole", "10.1.0.0/24"})) return e;
  for (auto [ns, gw] : {std::pair{router.get(), "11.99.1.1"}, std::pair{pub.get(), "11.99.2.1"},
                        std::pair{home.get(), "10.1.0.1"}}) {
    if (Error e = ns->sh({"ip", "route", "add", "default", "via", gw})) return e;
  }
  for (auto* ns : {wan.get(), router.get()}) {
    if (Error e = ns->sh({"sysctl", "-qw", "net.ipv4.ip_forward=1"})) return e;
  }
  // The router always gets the full rules; this lab has no plain variant.
  return router->sh({"nft", "-f", "-"}, homeRouterRules(false));
}

Error TwoNatLab::cut() {
  // Drops UDP forwarded between the two router addresses (kRouterA and kRouterB) in both
  // directions; UDP to kServerIP has another destination and still passes.
  return wan->sh({"nft", "-f", "-"},
                 "table ip lkcut {\n"
                 "  chain forward { type filter hook forward priority filter; policy accept;\n"
                 "    ip saddr 10.99.1.2 ip daddr 10.99.2.2 meta l4proto udp drop;\n"
                 "    ip saddr 10.99.2.2 ip daddr 10.99.1.2 meta l4proto udp drop; }\n"
                 "}\n");
}

// Deletes the whole lkcut table that cut loaded.
Error TwoNatLab::restore() { return wan->sh({"nft", "delete", "table", "ip", "lkcut"}); }

// An empty string means namespaces can be made: the process must run as root and ip must lie in
// one of these four directories.
std::string netnsUnavailable() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (std::filesystem::exists(std::string(dir) + "ip")) return "";
  }
  return "needs the ip program (iproute2)";
}

bool haveNft() {
  // Only the two sbin directories are checked for nft.
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    if (std::filesystem::exists(std::string(dir) + "nft")) return true;
  }
  return false;
}

}  // namespace lk::test
