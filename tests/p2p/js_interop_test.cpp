// Our host against js-libp2p over QUIC, both directions.
#include <gtest/gtest.h>

#include <thread>

#include "jsp2p.h"
#include "p2p/quic_host.h"

namespace lk::p2p {
namespace {

using namespace std::chrono_literals;
using testing::JsPeer;

constexpr std::size_t k16MiB = 16 << 20;

Bytes pattern(std::size_t n) {
  Bytes b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 7 + i / 251);
  return b;
}

std::shared_ptr<QuicHost> newHost() {
  auto key = generateEd25519();
  HostTuning t;
  t.portMapping = false;
  auto h = NewHost(Context::background(), *key, HostOptions{"127.0.0.1", 0, nullptr, true}, t);
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.ok() ? *h : nullptr;
}

void echoHandler(StreamPtr s) {
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = s->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    if (s->Write(buf.data(), *n)) break;
  }
  s->CloseWrite();
}

TEST(JsInterop, QuicBothWays) {
  if (!JsPeer::available()) GTEST_SKIP() << "js-libp2p not installed (scripts/setup.sh)";
  JsPeer js;
  ASSERT_FALSE(js.start());
  auto h = newHost();
  ASSERT_TRUE(h);
  h->SetStreamHandler("/echo/1.0.0", echoHandler);
  auto jsID = PeerID::decode(js.id);
  ASSERT_TRUE(jsID.ok());
  auto jsAddr = Multiaddr::parse(js.addrs.at(0));
  ASSERT_TRUE(jsAddr.ok());

  // Ours to js: identify shows js's agent, ping, 16 MiB echo byte-exact.
  auto ctx = Context::withTimeout(Context::background(), 60s);
  ASSERT_FALSE(h->Connect(ctx, AddrInfo{*jsID, {*jsAddr}}));
  ASSERT_FALSE(h->WaitIdentified(ctx, *jsID));
  EXPECT_EQ(h->Identified(*jsID)->agentVersion.rfind("js-libp2p", 0), 0u) << h->Identified(*jsID)->agentVersion;
  auto rtt = h->Ping(ctx, *jsID);
  EXPECT_TRUE(rtt.ok()) << rtt.error().message();

  auto s = h->NewStream(ctx, *jsID, {"/echo/1.0.0"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  Bytes data = pattern(k16MiB);
  std::thread w([&] {
    EXPECT_FALSE((*s)->Write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    (*s)->CloseWrite();
  });
  Bytes back;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = (*s)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    back.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  w.join();
  EXPECT_TRUE(back == data) << back.size();

  // js to ours: js sees "talvo-core", pings us and echoes 16 MiB through us.
  std::string ours = h->Addrs().at(0).toString() + "/p2p/" + h->ID().toString();
  h->Net().ClosePeer(*jsID);
  auto d = js.call({{"cmd", "dial"}, {"addr", ours}});
  ASSERT_TRUE(d["ok"].get<bool>()) << d.dump();
  EXPECT_EQ(d["agent"], "talvo-core");
  auto protos = d["protocols"].dump();
  EXPECT_NE(protos.find("/echo/1.0.0"), std::string::npos) << protos;
  EXPECT_NE(protos.find("/ipfs/id/1.0.0"), std::string::npos) << protos;
  auto p = js.call({{"cmd", "ping"}, {"addr", ours}});
  EXPECT_TRUE(p["ok"].get<bool>()) << p.dump();
  auto e = js.call({{"cmd", "echo"}, {"addr", ours}, {"size", k16MiB}}, 120s);
  ASSERT_TRUE(e["ok"].get<bool>()) << e.dump();
  EXPECT_TRUE(e["same"].get<bool>()) << e.dump();
  h->Close();
}

}  // namespace
}  // namespace lk::p2p
