#pragma once
// A circuit relay of our own on the real stack, for the node's end-to-end
// tests: RESERVE answered with a chosen expiry, refused, or never answered;
// CONNECT bridged to the target through stop, with or without a Limit; and
// address-exchange publications kept and, when asked, forwarded to the
// neighbours they name as pushes.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "core/node_env.h"
#include "p2p/pb/circuit.pb.h"
#include "p2p/quic_host.h"
#include "p2p/relay_client.h"
#include "p2p/stream_io.h"
#include "support/netns.h"
#include "talvocore/core/host_factory.h"
#include "talvocore/core/node.h"
#include "talvocore/core/stream_util.h"

namespace lk::core::test {

inline p2p::HostTuning quietTuning() {
  p2p::HostTuning t = peerHostTuning();
  t.portMapping = false;
  return t;
}

// Answers RESERVE on the hop protocol; CONNECT is not served.
struct FakeRelay {
  // A relay that comes back is the same key on the same port.
  explicit FakeRelay(const std::string& ip = "127.0.0.1", std::optional<p2p::PrivateKey> key = std::nullopt,
                     int port = 0) {
    if (!key) {
      auto made = p2p::generateEd25519();
      EXPECT_TRUE(made.ok());
      key = *made;
    }
    auto h = p2p::NewHost(Context::background(), *key, {ip, port, nullptr, true}, quietTuning());
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (!h) return;
    host = *h;
    host->SetStreamHandler(std::string(p2p::kHopProtocol), [this](p2p::StreamPtr s) { serve(s); });
    host->SetStreamHandler(kAddressExchangeProtocol, [this](p2p::StreamPtr s) { takePublication(s); });
  }
  ~FakeRelay() {
    if (host) (void)host->Close();
  }

  // A publication: kept; with forwarding on, its candidates are pushed to
  // each neighbour named in it as "<addr>/p2p/<publisher>".
  void takePublication(const p2p::StreamPtr& s) {
    (void)s->SetDeadline(deadlineIn(5s));
    auto body = readUpTo(*s, 65536);
    (void)s->Close();
    if (!body) return;
    auto v = json::parse(*body);
    if (!v || !v->is_object()) return;
    {
      std::lock_guard lock(mu);
      publications.push_back(*body);
    }
    if (!forwardPublications) return;
    auto from = s->Connection()->RemotePeer();
    json::Value push = json::Value::object();
    if (auto* addrs = json::member(*v, "addrs"); addrs && addrs->is_object()) {
      for (const auto& [a, _] : addrs->items()) push[a + "/p2p/" + from.toString()] = true;
    }
    auto* peers = json::member(*v, "neighborPeerId");
    if (!peers || !peers->is_object() || push.empty()) return;
    for (const auto& [peer, _] : peers->items()) {
      auto id = p2p::PeerID::decode(peer);
      if (!id) continue;
      if (*id == latePushTo) std::this_thread::sleep_for(latePushDelay);
      auto out = host->NewStream(Context::withTimeout(Context::background(), 5s), *id, {kAddressExchangeProtocol});
      if (!out) continue;
      (void)(*out)->SetDeadline(deadlineIn(5s));
      (void)writeString(**out, json::encode(push));
      (void)(*out)->CloseWrite();
      (void)readUpTo(**out, 16);
      (void)(*out)->Close();
    }
  }

  void serve(const p2p::StreamPtr& s) {
    if (silent) {
      // Takes the request and never answers, until the test lets go.
      for (int i = 0; i < 500 && silent; ++i) std::this_thread::sleep_for(10ms);
      s->Reset();
      return;
    }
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
    if (limitCircuits) connect.mutable_limit()->set_duration(120);
    p2p::BufferedReader r2([st = *stop](std::uint8_t* b, std::size_t n) { return st->Read(b, n); });
    p2p::pb::StopMessage answer;
    if (writeMsg(**stop, connect.SerializeAsString())) return s->Reset();
    auto msg = r2.readDelimited(4096);
    if (!msg || !answer.ParseFromString(*msg) || answer.status() != p2p::pb::OK) {
      (*stop)->Reset();
      return s->Reset();
    }
    out.set_status(p2p::pb::OK);
    if (limitCircuits) out.mutable_limit()->set_duration(120);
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
  std::atomic<bool> forwardPublications{false};
  std::mutex mu;
  std::vector<std::string> publications;
  std::atomic<bool> refuse{false};
  std::atomic<bool> silent{false};  // hop requests are taken and never answered
  std::atomic<bool> limitCircuits{false};  // circuits carry a Limit (2 minutes)
  std::atomic<std::int64_t> expire{0};
  // Pushes to this peer wait latePushDelay: its neighbours learn its
  // candidates first. Set before any publication arrives.
  p2p::PeerID latePushTo;
  Duration latePushDelay{0};
};

// Answers "/identification/1.0.0" with the address it sees the asker at.
struct ObservingIdentServer {
  explicit ObservingIdentServer(const std::string& ip) {
    auto key = p2p::generateEd25519();
    auto h = p2p::NewHost(Context::background(), *key, {ip, 0, nullptr, true}, quietTuning());
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (!h) return;
    host = *h;
    host->SetStreamHandler(kIdentificationProtocol, [](p2p::StreamPtr s) {
      (void)s->SetDeadline(deadlineIn(5s));
      (void)readUpTo(*s, 4096);
      std::string seen = s->Connection()->RemoteMultiaddr().toString();
      (void)writeString(*s, "{\"type\":\"GetPublicMultiAddress\",\"data\":\"" + base64StdEncode(seen) + "\"}\n");
      (void)s->Close();
    });
  }
  ~ObservingIdentServer() {
    if (host) (void)host->Close();
  }
  std::string addr() const { return host->Addrs().at(0).toString() + "/p2p/" + host->ID().toString(); }
  std::shared_ptr<p2p::QuicHost> host;
};

inline std::int64_t unixIn(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + d).time_since_epoch())
      .count();
}

// One node of a lab test: its state folder, the context of its run and the
// stop functions of the services it started.
struct LabNode {
  lk::test::TempDir dir;
  ContextPtr ctx = Context::withCancel(Context::background());
  NodePtr node;
  std::vector<StopFn> stops;
};

// The relay (forwarding publications, reservations an hour long) and the
// identification server of a two-router lab, on its "wan".
struct WanServers {
  explicit WanServers(lk::test::TwoNatLab& lab) {
    lab.wan->enter([&] {
      relay = std::make_unique<FakeRelay>(lk::test::TwoNatLab::kServerIP);
      ident = std::make_unique<ObservingIdentServer>(lk::test::TwoNatLab::kServerIP);
    });
    if (!ok()) return;
    relay->forwardPublications = true;
    relay->expire = unixIn(std::chrono::hours(1));
  }
  bool ok() const { return relay && relay->host && ident && ident->host; }
  std::unique_ptr<FakeRelay> relay;
  std::unique_ptr<ObservingIdentServer> ident;
};

}  // namespace lk::core::test
