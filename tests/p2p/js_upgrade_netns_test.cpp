// The host's direct-connection upgrade against js-libp2p through a relay:
//
//   our host 10.1.0.2 -- router 11.99.1.2 --+
//                                            wan (11.99.0.1: js relay)
//   js peer 11.99.2.2 ------------------------+
//
// js-libp2p keeps only public addresses in its upgrade messages, and it dials
// from a fresh socket rather than the one it listens on, so a js peer behind a
// NAT cannot be reached by a punch: it stands on the public side, announcing
// its address, and our host sits behind a router that drops what it did not
// ask for. The relayed connection goes direct only when our host dials out at
// the moment the upgrade sets, whichever side starts it:
//   - js dials us through the relay: we start, js answers;
//   - we dial js through the relay: js starts, we answer.
// Needs root, ip, nft and the js fixture's node_modules; skipped without them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "jsp2p.h"
#include "p2p/quic_host.h"
#include "support/eventually.h"
#include "support/netns.h"

namespace lk::p2p {
namespace {

using namespace std::chrono_literals;
using lk::test::PublicNatLab;
using testing::JsPeer;

constexpr const char* kJsPort = "4002";

std::string quicAddr(const std::string& ip, const std::string& port) { return "/ip4/" + ip + "/udp/" + port + "/quic-v1"; }

struct UpgradeLab {
  PublicNatLab lab;  // first, so it goes last
  JsPeer relay, js;
  std::shared_ptr<QuicHost> host;
  std::string relayAddr;

  // Empty on success, else why the lab could not be built. jsReserves: the js
  // peer takes a reservation on the relay (for our host to dial it there).
  std::string make(bool jsReserves) {
    if (std::string why = lk::test::netnsUnavailable(); !why.empty()) return why;
    if (!lk::test::haveNft()) return "needs nft";
    if (!JsPeer::available()) return "js-libp2p not installed (scripts/setup.sh)";
    if (!std::filesystem::exists(JsPeer::dir() + "/node_modules/@libp2p/dcutr")) return "@libp2p/dcutr not installed";
    std::string why;
    if (!lab.make(&why)) return why;
    if (Error e = lab.up()) return e.message();

    std::string ra = quicAddr(PublicNatLab::kServerIP, "4001");
    Error e;
    lab.wan->enter([&] { e = relay.start({"--relay", "--listen", ra, "--announce", ra}); });
    if (e) return "relay: " + e.message();
    relayAddr = relay.addrs.at(0);

    std::string ja = quicAddr(PublicNatLab::kPublicHost, kJsPort);
    std::vector<std::string> flags{"--dcutr", "--listen", ja, "--announce", ja};
    if (jsReserves) flags.insert(flags.end(), {"--listen", relayAddr + "/p2p-circuit"});
    lab.pub->enter([&] { e = js.start(flags, {"DEBUG=libp2p:dcutr*"}, true); });
    if (e) return "js peer: " + e.message();

    lab.home->enter([&] {
      HostTuning t;
      t.portMapping = false;
      auto h = NewHost(Context::background(), *generateEd25519(), HostOptions{PublicNatLab::kHost, 0, nullptr, true}, t);
      if (h.ok()) host = *h;
    });
    if (!host) return "host did not start";
    auto jsID = *PeerID::decode(js.id);
    host->SetHolePunchGate([jsID](const PeerID& p) { return p == jsID; });
    // Our public address is what the relay observes: the upgrade sends it,
    // as the relay is protected (the node protects its relay).
    auto ctx = Context::withTimeout(Context::background(), 20s);
    auto relayID = *PeerID::decode(relay.id);
    host->ConnMgr().Protect(relayID, "talvo-relay-transport");
    if (Error c = host->Connect(ctx, AddrInfo{relayID, {*Multiaddr::parse(relayAddr)}})) return c.message();
    if (Error w = host->WaitIdentified(ctx, relayID)) return w.message();
    return "";
  }

  PeerID jsID() const { return *PeerID::decode(js.id); }
  std::string circuitTo(const std::string& id) const { return relayAddr + "/p2p-circuit/p2p/" + id; }

  // A direct connection to the other side, as each side sees it.
  bool hostDirect() {
    for (auto& c : host->Net().ConnsToPeer(jsID()))
      if (!c->RemoteMultiaddr().has(proto::P2PCircuit)) return true;
    return false;
  }
  bool jsDirect() {
    auto r = js.call({{"cmd", "conns"}, {"peer", host->ID().toString()}});
    for (auto& c : r.value("conns", nlohmann::json::array()))
      if (c["addr"].get<std::string>().find("/p2p-circuit") == std::string::npos) return true;
    return false;
  }
  std::string jsConns() { return js.call({{"cmd", "conns"}, {"peer", host->ID().toString()}}).dump(); }

  ~UpgradeLab() {
    if (host) host->Close();
  }
};

// js-libp2p's upgrade lines, for the failure message.
std::string upgradeLines(const std::string& log) {
  std::string out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find("libp2p:dcutr") != std::string::npos) out += line + "\n";
    at = end + 1;
  }
  return out;
}

TEST(JsUpgradeNetns, JsDialsThroughTheRelayAndWeStart) {
  UpgradeLab l;
  if (auto why = l.make(false); !why.empty()) GTEST_SKIP() << why;
  auto ctx = Context::withTimeout(Context::background(), 20s);
  auto res = l.host->Reserve(ctx, AddrInfo{*PeerID::decode(l.relay.id), {*Multiaddr::parse(l.relayAddr)}});
  ASSERT_TRUE(res.ok()) << res.error().message();

  auto t0 = std::chrono::steady_clock::now();
  auto d = l.js.call({{"cmd", "dial"}, {"addr", l.circuitTo(l.host->ID().toString())}});
  ASSERT_TRUE(d["ok"].get<bool>()) << d.dump();
  bool direct = lk::test::eventually([&] { return l.hostDirect() && l.jsDirect(); }, 15s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::string conns = l.jsConns();
  std::string log = upgradeLines(l.js.stop());
  EXPECT_TRUE(direct) << conns << "\n" << log;
  // js took part as the answering side: it heard our SYNC.
  EXPECT_NE(log.find("receiving sync"), std::string::npos) << log;
  std::cout << "direct after " << took.count() << " ms; js-libp2p logged:\n" << log;
}

TEST(JsUpgradeNetns, WeDialThroughTheRelayAndJsStarts) {
  UpgradeLab l;
  if (auto why = l.make(true); !why.empty()) GTEST_SKIP() << why;
  auto ctx = Context::withTimeout(Context::background(), 20s);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(l.host->Connect(ctx, AddrInfo{l.jsID(), {*Multiaddr::parse(l.circuitTo(l.js.id))}}));
  bool direct = lk::test::eventually([&] { return l.hostDirect() && l.jsDirect(); }, 18s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::string conns = l.jsConns();
  std::string log = upgradeLines(l.js.stop());
  EXPECT_TRUE(direct) << conns << "\n" << log;
  // js started the upgrade: it sent CONNECT and then SYNC.
  EXPECT_NE(log.find("sending connect"), std::string::npos) << log;
  EXPECT_NE(log.find("sending sync"), std::string::npos) << log;
  std::cout << "direct after " << took.count() << " ms; js-libp2p logged:\n" << log;
}

}  // namespace
}  // namespace lk::p2p
