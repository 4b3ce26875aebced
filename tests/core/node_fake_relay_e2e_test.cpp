// A real node reserving on a relay of our own on the real stack (127.0.0.1,
// its own key): RESERVE answered with a chosen expiry or refused, a dropped
// relay connection renewed through the connection notifier, and CONNECT
// bridged through stop, so that a peer reached through the relay is reported
// and published to it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "core/node_env.h"
#include "p2p/pb/circuit.pb.h"
#include "p2p/relay_client.h"
#include "p2p/stream_io.h"
#include "talvocore/core/host_factory.h"

namespace lk::core::test {
namespace {

p2p::HostTuning quietTuning() {
  p2p::HostTuning t;
  t.portMapping = false;
  return t;
}

// Answers RESERVE on the hop protocol; CONNECT is not served.
struct FakeRelay {
  FakeRelay() {
    auto key = p2p::generateEd25519();
    EXPECT_TRUE(key.ok());
    auto h = p2p::NewHost(Context::background(), *key, {"127.0.0.1", 0, nullptr, true}, quietTuning());
    EXPECT_TRUE(h.ok()) << h.error().message();
    host = *h;
    host->SetStreamHandler(std::string(p2p::kHopProtocol), [this](p2p::StreamPtr s) { serve(s); });
  }
  ~FakeRelay() { (void)host->Close(); }

  void serve(const p2p::StreamPtr& s) {
    (void)s->SetDeadline(deadlineIn(5s));
    p2p::BufferedReader r([s](std::uint8_t* b, std::size_t n) { return s->Read(b, n); });
    auto msg = r.readDelimited(4096);
    p2p::pb::HopMessage in, out;
    if (!msg || !in.ParseFromString(*msg)) {
      s->Reset();
      return;
    }
    out.set_type(p2p::pb::HopMessage::STATUS);
    if (in.type() == p2p::pb::HopMessage::CONNECT) {
      bridge(s, in, r.takePending());
      return;
    }
    if (in.type() != p2p::pb::HopMessage::RESERVE) {
      out.set_status(p2p::pb::CONNECTION_FAILED);
    } else if (refuse) {
      ++reserves;
      out.set_status(p2p::pb::RESERVATION_REFUSED);
    } else {
      ++reserves;
      out.set_status(p2p::pb::OK);
      auto* rsv = out.mutable_reservation();
      rsv->set_expire(std::uint64_t(expire.load()));
      rsv->add_addrs(host->Addrs().at(0).bytes());
    }
    auto bytes = p2p::delimited(out.SerializeAsString());
    (void)s->Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    (void)s->CloseWrite();
    (void)readUpTo(*s, 1);  // until the client is done
    (void)s->Close();
  }
  static Error writeMsg(p2p::Stream& s, const std::string& pb) {
    auto bytes = p2p::delimited(pb);
    return s.Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  static Error writeBytes(p2p::Stream& s, const std::string& b) {
    return b.empty() ? Error() : s.Write(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
  }
  // Copies until the end of from, then half-closes to; a failure resets both.
  static void pipe(const p2p::StreamPtr& from, const p2p::StreamPtr& to) {
    std::uint8_t buf[16384];
    for (;;) {
      auto n = from->Read(buf, sizeof buf);
      if (!n) {
        from->Reset();
        to->Reset();
        return;
      }
      if (*n == 0) {
        (void)to->CloseWrite();
        return;
      }
      if (to->Write(buf, *n)) {
        from->Reset();
        to->Reset();
        return;
      }
    }
  }

  // CONNECT: a stop stream to the target, then the bytes both ways.
  void bridge(const p2p::StreamPtr& s, const p2p::pb::HopMessage& in, const std::string& pending) {
    p2p::pb::HopMessage out;
    out.set_type(p2p::pb::HopMessage::STATUS);
    auto target = p2p::PeerID::fromBytes(in.peer().id());
    auto stop = target ? host->NewStream(Context::withTimeout(Context::background(), 5s), *target,
                                         {std::string(p2p::kStopProtocol)})
                       : Result<p2p::StreamPtr>(target.error());
    if (!stop) {
      out.set_status(p2p::pb::NO_RESERVATION);
      (void)writeMsg(*s, out.SerializeAsString());
      (void)s->Close();
      return;
    }
    (void)(*stop)->SetDeadline(deadlineIn(5s));
    p2p::pb::StopMessage connect;
    connect.set_type(p2p::pb::StopMessage::CONNECT);
    connect.mutable_peer()->set_id(s->Connection()->RemotePeer().bytes());
    p2p::BufferedReader r2([st = *stop](std::uint8_t* b, std::size_t n) { return st->Read(b, n); });
    p2p::pb::StopMessage answer;
    if (writeMsg(**stop, connect.SerializeAsString())) return s->Reset();
    auto msg = r2.readDelimited(4096);
    if (!msg || !answer.ParseFromString(*msg) || answer.status() != p2p::pb::OK) {
      (*stop)->Reset();
      return s->Reset();
    }
    out.set_status(p2p::pb::OK);
    if (writeMsg(*s, out.SerializeAsString())) return s->Reset();
    (void)s->SetDeadline(MonoTime{});
    (void)(*stop)->SetDeadline(MonoTime{});
    if (writeBytes(**stop, pending) || writeBytes(*s, r2.takePending())) return s->Reset();
    ++circuits;
    std::thread back([st = *stop, s] { pipe(st, s); });
    pipe(s, *stop);
    back.join();
  }

  std::string addr() const { return host->Addrs().at(0).toString() + "/p2p/" + host->ID().toString(); }

  std::shared_ptr<p2p::QuicHost> host;
  std::atomic<int> reserves{0};
  std::atomic<int> circuits{0};
  std::atomic<bool> refuse{false};
  std::atomic<std::int64_t> expire{0};
};

std::int64_t unixIn(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + d).time_since_epoch())
      .count();
}

struct RealNode {
  RealNode() {
    ctx = Context::withCancel(Context::background());
    auto n = NewNode(ctx, dir.path(), {}, p2p::HostOptions{"127.0.0.1", 0, nullptr, true}, NodeOptions{},
                     quietTuning());
    EXPECT_TRUE(n.ok()) << n.error().message();
    node = *n;
  }
  ~RealNode() {
    ctx->cancel();
    (void)node->Close();
  }
  lk::test::TempDir dir;
  ContextPtr ctx;
  NodePtr node;
};

TEST(NodeFakeRelay, ReservationRefusalAndRenewalAfterADrop) {
  FakeRelay relay;
  relay.expire = unixIn(1h);
  RealNode a;
  auto ctx = Context::withTimeout(Context::background(), 30s);

  relay.refuse = true;
  auto e = a.node->UseRelay(ctx, relay.addr());
  ASSERT_TRUE(e);
  EXPECT_TRUE(hasPrefix(e.message(), "reserve relay: ")) << e.message();
  EXPECT_EQ(a.node->RelayStatus(relay.addr()).LastError, e.message());
  EXPECT_TRUE(a.node->relayAddresses().empty());

  relay.refuse = false;
  ASSERT_FALSE(a.node->UseRelay(a.ctx, relay.addr()));
  auto st = a.node->RelayStatus(relay.addr());
  EXPECT_TRUE(st.ReservationActive);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(st.ReservationExpires.time_since_epoch()).count(),
            relay.expire.load());
  EXPECT_EQ(a.node->relayAddresses(),
            std::vector<std::string>{relay.addr() + "/p2p-circuit/p2p/" + a.node->selfID().toString()});
  int before = relay.reserves;
  WallTime reservedAt = st.LastReservedAt;

  // The relay drops the node: the change leads to a new connection and a new reservation.
  relay.expire = unixIn(2h);
  ASSERT_TRUE(eventually([&] {
    return relay.host->Net().ConnectednessTo(a.node->selfID()) == p2p::Connectedness::Connected;
  }));
  std::this_thread::sleep_for(10ms);
  (void)relay.host->Net().ClosePeer(a.node->selfID());
  ASSERT_TRUE(eventually([&] { return relay.reserves > before; }, 15s));
  ASSERT_TRUE(eventually([&] { return a.node->RelayStatus(relay.addr()).ReservationActive; }, 15s));
  EXPECT_GT(a.node->RelayStatus(relay.addr()).LastReservedAt, reservedAt);

}

TEST(NodeFakeRelay, RelayedPeerIsReportedAndPublished) {
  StreamRecorder reports{realClock()}, pubs{realClock()};  // outlive the relay's handlers
  FakeRelay relay;
  relay.expire = unixIn(1h);
  relay.host->SetStreamHandler(kConnectionReportProtocol, reports.handler());
  relay.host->SetStreamHandler(kAddressExchangeProtocol, pubs.handler());
  RealNode a, b;
  std::string aID = a.node->selfID().toString(), bID = b.node->selfID().toString();
  auto ctx = Context::withTimeout(Context::background(), 30s);

  ASSERT_FALSE(a.node->UseRelay(a.ctx, relay.addr()));
  std::string circuit = relay.addr() + "/p2p-circuit/p2p/" + aID;
  // A knows B by an address that does not answer; B knows A by its circuit only.
  ASSERT_FALSE(a.node->Peers->Add({1, bID, {"/ip4/192.0.2.1/udp/9/quic-v1/p2p/" + bID}}));
  auto code = PairingCode(PeerRecord{1, aID, {circuit}});
  ASSERT_TRUE(code.ok());
  ASSERT_TRUE(b.node->Pair(ctx, *code).ok());
  auto transportOf = [](Node& n, const std::string& peer) {
    for (const auto& st : n.Status()) {
      if (st.ID == peer) return st.Transport;
    }
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return transportOf(*b.node, aID) == "relay"; }, 15s));
  ASSERT_TRUE(eventually([&] { return transportOf(*a.node, bID) == "relay"; }, 15s));
  EXPECT_EQ(relay.circuits, 1);

  auto stopReports = a.node->StartConnectionReporter(a.ctx, relay.addr());
  ASSERT_TRUE(stopReports.ok()) << stopReports.error().message();
  ASSERT_TRUE(reports.waitFor(1, 10s));
  EXPECT_EQ(reports.all().back().data,
            "{\"peers\":[{\"peer_id\":\"" + bID + "\",\"transport\":\"relay\"}]}\n");

  auto stopPunch = a.node->StartRelayHolePunch(a.ctx, relay.addr(), "");
  ASSERT_TRUE(stopPunch.ok()) << stopPunch.error().message();
  ASSERT_TRUE(pubs.waitFor(1, 10s));
  // Loopback addresses are never direct candidates.
  EXPECT_EQ(pubs.all()[0].data, "{\"addrs\":{},\"neighborPeerId\":{\"" + bID + "\":true}}\n");
  (*stopPunch)();
  (*stopReports)();
}

}  // namespace
}  // namespace lk::core::test
