// Port mapping against a real router daemon (UPnP IGD and NAT-PMP) in network
// namespaces that the test makes; skipped without root, the daemon or nft.
#include "p2p/port_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "p2p/quic_host.h"
#include "p2p/ssdp.h"
#include "support/netns.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace lk::p2p {
namespace {

using namespace std::chrono_literals;
using lk::test::Subprocess;

// Runs a command with a 20 second bound and reports only whether it exited with status 0; its
// output is not examined.
bool sh(const std::vector<std::string>& argv) { return Subprocess::run(argv, {}, {}, 20s).status == 0; }

// Router namespace: lan0 192.168.77.1/24 towards the client, wan0 as its
// outside (no uplink); the daemon announces the external address it is told.
class NatLab {
 public:
  static constexpr const char* kExternal = "11.22.33.44";  // only ever reported, never routed

  // Builds the two namespaces, veth links, addresses and routes, loads the ruleset and starts the
  // daemon, returning false at the first failed step. made_ is set as soon as the router namespace
  // exists, so the destructor cleans up even after a later failure.
  bool up(bool upnp, bool natpmp) {
    // The process id in the namespace names keeps parallel runs of the test apart.
    std::string id = std::to_string(getpid());
    r_ = "lkpmr" + id;
    c_ = "lkpmc" + id;
    if (!sh({"ip", "netns", "add", r_})) return false;
    made_ = true;
    if (!sh({"ip", "netns", "add", c_})) return false;
    // lan0 in the router is paired with eth0, which is moved into the client namespace; wan0 and
    // wan1 both stay in the router, so its outside interface leads nowhere.
    bool ok = sh({"ip", "-n", r_, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", c_}) &&
              sh({"ip", "-n", r_, "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}) &&
              sh({"ip", "-n", r_, "addr", "add", "192.168.77.1/24", "dev", "lan0"}) &&
              sh({"ip", "-n", r_, "addr", "add", "198.51.100.2/24", "dev", "wan0"}) &&
              sh({"ip", "-n", c_, "addr", "add", "192.168.77.2/24", "dev", "eth0"});
    for (const char* dev : {"lo", "lan0", "wan0", "wan1"}) ok = ok && sh({"ip", "-n", r_, "link", "set", dev, "up"});
    for (const char* dev : {"lo", "eth0"}) ok = ok && sh({"ip", "-n", c_, "link", "set", dev, "up"});
    // Without a default route the mapper asks nothing, as the offline test shows, so the client
    // routes through the router.
    ok = ok && sh({"ip", "-n", c_, "route", "add", "default", "via", "192.168.77.1"});
    if (!ok) return false;
    // The daemon's default layout: one inet table "filter" with its chains.
    std::ofstream(dir_.path() + "/nft.conf")
        << "table inet filter {\n"
           "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
           "  chain miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
    if (!sh({"ip", "netns", "exec", r_, "nft", "-f", dir_.path() + "/nft.conf"})) return false;
    // Only clients on the LAN subnet may map ports 1024-65535, and every other request is denied.
    std::ofstream(dir_.path() + "/miniupnpd.conf")
        << "ext_ifname=wan0\nlistening_ip=lan0\n"
        << "ext_ip=" << kExternal << "\nhttp_port=0\n"
        << "enable_upnp=" << (upnp ? "yes" : "no") << "\nenable_natpmp=" << (natpmp ? "yes" : "no") << "\n"
        << "secure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
        << "lease_file=" << dir_.path() << "/leases\n"
        << "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    std::string conf = dir_.path() + "/miniupnpd.conf";
    // start reports failure as a true value, hence the early return.
    if (daemon_.start({"ip", "netns", "exec", r_, "miniupnpd", "-d", "-f", conf, "-P", dir_.path() + "/pid"},
                      {.pipeStdin = false, .pipeStdout = false}))
      return false;
    // A fixed half-second pause lets the daemon come up; running() then checks that it has not
    // exited.
    std::this_thread::sleep_for(500ms);
    return daemon_.running();
  }

  // Terminates the daemon, then deletes both namespaces; a failed deletion counts as a test
  // failure.
  ~NatLab() {
    if (daemon_.running()) daemon_.terminate();
    if (made_) {
      auto c = Subprocess::run({"ip", "netns", "del", c_}, {}, {}, 20s);
      auto r = Subprocess::run({"ip", "netns", "del", r_}, {}, {}, 20s);
      EXPECT_EQ(c.status, 0) << c.err;
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }

  // Runs f on a thread inside the client namespace (threads it starts stay there).
  void inClient(const std::function<void()>& f) {
    // setns changes only the calling thread's network namespace, so f runs on a fresh thread that
    // is joined before returning, and the test thread keeps its namespace.
    std::thread t([&] {
      int fd = open(("/run/netns/" + c_).c_str(), O_RDONLY | O_CLOEXEC);
      // A failed ASSERT returns only from this lambda, so f is skipped but the thread still ends
      // and is joined.
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      f();
    });
    t.join();
  }

 private:
  lk::test::TempDir dir_;
  std::string r_, c_;
  bool made_ = false;
  Subprocess daemon_;
};

bool canRun() {
  return geteuid() == 0 && std::filesystem::exists("/usr/sbin/miniupnpd") && std::filesystem::exists("/usr/sbin/nft");
}

TEST(PortMappingNetns, HostAddrsShowTheMappedAddress) {
  if (!canRun()) GTEST_SKIP() << "needs root, miniupnpd and nft";
  // Each pass makes a fresh lab with just one protocol enabled, so a pass can succeed only through
  // that protocol.
  for (auto [upnp, natpmp] : {std::pair{true, false}, std::pair{false, true}}) {
    NatLab lab;
    if (!lab.up(upnp, natpmp)) GTEST_SKIP() << "cannot make network namespaces here";
    lab.inClient([&] {
      HostTuning t;
      t.portMapping = true;
      // The host picks its own port, so the expected address is built from ListenPort and the
      // external address the daemon reports.
      auto h = NewHost(Context::background(), *generateEd25519(), HostOptions{"0.0.0.0", 0, nullptr, true}, t);
      ASSERT_TRUE(h.ok()) << h.error().message();
      std::string want = std::string("/ip4/") + NatLab::kExternal + "/udp/" + std::to_string((*h)->ListenPort()) + "/quic-v1";
      bool seen = false;
      // Polls Addrs up to 200 times, 50 ms apart, about 10 seconds in all, until the mapped
      // address appears.
      for (int i = 0; i < 200 && !seen; ++i) {
        for (auto& a : (*h)->Addrs()) seen = seen || a.toString() == want;
        if (!seen) std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(seen) << (upnp ? "UPnP" : "NAT-PMP") << ": " << want;
      (*h)->Close();
    });
  }
}

// Off-line (no default route) nothing is asked and nothing is written to the
// program's standard error; the library would write "sendto: Network is
// unreachable" there for every search.
TEST(PortMapping, OfflineAsksNothingAndWritesNothing) {
  if (std::string why = lk::test::netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto ns = lk::test::Netns::make();  // loopback alone: no route out
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  ::testing::internal::CaptureStderr();
  (*ns)->enter([&] {
    PortMapper::Options o;
    o.port = 4001;
    o.discoverMs = 300;
    // Short discovery and route-check intervals let the mapper reach its decision well inside the
    // one-second wait below.
    o.routeCheck = 100ms;
    PortMapper m(o);
    Error started = m.Start();
    // Start returns an empty Error on success: the mapper must start even with no route out.
    ASSERT_FALSE(started) << started.message();
    // WaitMapped waits the full second and must report no mapping.
    EXPECT_FALSE(m.WaitMapped(1s));
    EXPECT_FALSE(m.Mapped());
    m.Stop();
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PortMapping, SsdpAnswers) {
  const std::string ok = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n";
  // Each answer yields its LOCATION value, or empty when the status is not 200 OK, the message is
  // not a response, the scheme is not http, the URL holds a space or is too long, the line lacks
  // its CRLF, or there is no LOCATION. Header-name case and spaces around the value do not matter.
  struct Case {
    std::string answer, want;
  } cases[] = {
      {ok + "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n", "http://192.168.1.1:5000/rootDesc.xml"},
      {ok + "location:http://10.0.0.1/igd.xml  \r\n\r\n", "http://10.0.0.1/igd.xml"},
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.1/igd.xml\r\n\r\n", ""},
      {"NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.0.1/igd.xml\r\n\r\n", ""},
      {ok + "LOCATION: https://10.0.0.1/igd.xml\r\n\r\n", ""},
      {ok + "LOCATION: http://10.0.0.1/a b\r\n\r\n", ""},
      {ok + "LOCATION: http://10.0.0.1/" + std::string(600, 'x') + "\r\n\r\n", ""},
      {ok + "LOCATION: http://10.0.0.1/cut-short", ""},
      {ok + "\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdpLocation(c.answer), c.want) << c.answer.substr(0, 80);
}

}  // namespace
}  // namespace lk::p2p
