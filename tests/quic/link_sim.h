#pragma once
// A client engine and a server engine joined by a simulated link in virtual
// time: each direction has a delay, random loss, reordering, duplication and
// an MTU limit, and the client's address as the server sees it can change
// (NAT rebinding). Loss and reordering come from a seeded generator, so a run
// is repeatable; no socket, thread or real clock is involved.
#include <netinet/in.h>

#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "quic/address_validation.h"
#include "quic/engine.h"
#include "quic/settings.h"

namespace lk::quic::testing {

struct LinkImpairment {
  Duration delay = std::chrono::milliseconds(10);
  double loss = 0, duplicate = 0, reorder = 0;
  Duration reorderExtra = std::chrono::milliseconds(3);
  std::size_t mtu = 1500;  // larger UDP payloads are dropped (the path does not fragment)
  // What the path does to the ECN bits: keeps them, clears them (a
  // misbehaving router), or marks this share of ECN-capable datagrams CE.
  bool clearEcn = false;
  double markCe = 0;
};

class LinkSim {
 public:
  LinkImpairment up, down;  // client to server, server to client
  struct Counters {
    std::uint64_t datagrams = 0, dropped = 0, tooBig = 0, ect0 = 0, ce = 0;
  } upCount, downCount;
  // Runs before every step, for the test's application side.
  std::function<void()> onStep;
  // Sees every datagram the link carries; false drops it.
  std::function<bool(bool toServer, const std::vector<std::uint8_t>& d)> filter;
  // The server answers an Initial without a token with a Retry and takes the
  // connection only with its token, as a busy endpoint does.
  bool retry = false;

  LinkSim(const Settings& client, const Settings& server, std::uint64_t seed = 1)
      : serverSettings_(server), rng_(seed) {
    now_ = Time{} + std::chrono::hours(1);
    clientAddr_ = Addr(0x0a000001, 1000);
    clientPublic_ = clientAddr_;
    serverAddr_ = Addr(0x0a000002, 443);
    client_ = std::make_unique<ConnectionEngine>(true, client, serverAddr_, ConnectionId::Random(8), ConnectionId{},
                                                 Tokens(), now_);
    std::string err;
    client_->Start(now_, &err);
  }

  ConnectionEngine& Client() { return *client_; }
  // Null until the first Initial reached the server.
  ConnectionEngine* Server() { return server_.get(); }
  Time Now() const { return now_; }
  // The NAT in front of the client maps it to a new port from now on.
  void Rebind(std::uint16_t port) { clientPublic_ = Addr(0x0a000001, port); }

  // Steps until pred() holds (true) or `limit` of virtual time has passed (false).
  bool RunUntil(const std::function<bool()>& pred, Duration limit) {
    Time end = now_ + limit;
    int idle = 0;
    while (!pred()) {
      Pump();
      Time t = end;
      if (!queue_.empty()) t = std::min(t, queue_.top().at);
      for (ConnectionEngine* e : Engines()) t = std::min(t, e->NextTimeout());
      if (t >= end && (queue_.empty() || queue_.top().at > end)) {
        now_ = end;
        return pred();
      }
      if (t <= now_) {
        if (++idle > 100000) return false;  // an engine that never stops asking to run
      } else {
        idle = 0;
        now_ = t;
      }
      while (!queue_.empty() && queue_.top().at <= now_) {
        InFlight f = queue_.top();
        queue_.pop();
        Deliver(f);
      }
      for (ConnectionEngine* e : Engines())
        if (e->NextTimeout() <= now_) e->OnTimeout(now_);
    }
    return true;
  }

 private:
  struct InFlight {
    Time at;
    std::uint64_t seq;
    bool toServer;
    sockaddr_storage from;
    std::vector<std::uint8_t> data;
    Ecn ecn;
    bool operator<(const InFlight& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  static sockaddr_storage Addr(std::uint32_t ip, std::uint16_t port) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(ip);
    a->sin_port = htons(port);
    return s;
  }
  static bool Same(const sockaddr_storage& a, const sockaddr_storage& b) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
  }
  static ResetTokenFn Tokens() {
    return [](const ConnectionId& cid, std::uint8_t out[16]) {
      for (int i = 0; i < 16; i++) out[i] = static_cast<std::uint8_t>(cid.b[i % cid.len] ^ (0x5a + i));
    };
  }
  std::vector<ConnectionEngine*> Engines() {
    std::vector<ConnectionEngine*> v;
    if (!client_->Finished()) v.push_back(client_.get());
    if (server_ && !server_->Finished()) v.push_back(server_.get());
    return v;
  }

  void Pump() {
    if (onStep) onStep();
    for (ConnectionEngine* e : Engines()) {
      e->WritePackets(tx_, now_);
      bool toServer = e == client_.get();
      for (const auto& en : tx_.Entries()) {
        const std::uint8_t* d = tx_.Data(en);
        std::size_t seg = en.segSize ? en.segSize : en.len;
        for (std::size_t off = 0; off < en.len; off += seg)
          Send(toServer, en.to, d + off, std::min(seg, en.len - off), en.ecn);
      }
      tx_.Clear();
    }
  }

  void Send(bool toServer, const sockaddr_storage& to, const std::uint8_t* d, std::size_t n, Ecn ecn) {
    LinkImpairment& imp = toServer ? up : down;
    Counters& c = toServer ? upCount : downCount;
    c.datagrams++;
    if (toServer ? !Same(to, serverAddr_) : !Same(to, clientPublic_)) {
      c.dropped++;  // no one listens there (an old NAT mapping)
      return;
    }
    if (n > imp.mtu) {
      c.tooBig++;
      return;
    }
    std::vector<std::uint8_t> data(d, d + n);
    if (filter && !filter(toServer, data)) {
      c.dropped++;
      return;
    }
    if (Chance(imp.loss)) {
      c.dropped++;
      return;
    }
    if (ecn == Ecn::Ect0) c.ect0++;
    if (imp.clearEcn) ecn = Ecn::NotEct;
    if ((ecn == Ecn::Ect0 || ecn == Ecn::Ect1) && Chance(imp.markCe)) ecn = Ecn::Ce;
    if (ecn == Ecn::Ce) c.ce++;
    Time at = now_ + imp.delay;
    if (Chance(imp.reorder)) at += imp.reorderExtra;
    const sockaddr_storage& from = toServer ? clientPublic_ : serverAddr_;
    if (Chance(imp.duplicate)) queue_.push(InFlight{at + std::chrono::microseconds(500), seq_++, toServer, from, data, ecn});
    queue_.push(InFlight{at, seq_++, toServer, from, std::move(data), ecn});
  }

  void Deliver(InFlight& f) {
    if (!f.toServer) {
      client_->OnDatagram(f.data.data(), f.data.size(), f.from, now_, f.ecn);
      return;
    }
    if (!server_) {
      PacketHeader h;
      if (ParseHeader(f.data.data(), f.data.size(), 8, h) || h.type != PacketType::Initial) return;
      ConnectionId originalDcid;
      if (retry && !retryTokens_.Check(h, f.from, now_, &originalDcid)) {
        std::uint8_t out[256];
        std::size_t n = retryTokens_.WriteRetry(out, sizeof out, h, f.from, now_);
        if (n) Send(false, f.from, out, n, Ecn::NotEct);
        return;
      }
      server_ = std::make_unique<ConnectionEngine>(false, serverSettings_, f.from, h.dcid, h.scid, Tokens(), now_,
                                                   retry ? &originalDcid : nullptr);
      std::string err;
      server_->Start(now_, &err);
    }
    server_->OnDatagram(f.data.data(), f.data.size(), f.from, now_, f.ecn);
  }

  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  Settings serverSettings_;
  std::mt19937_64 rng_;
  Time now_;
  sockaddr_storage clientAddr_, clientPublic_, serverAddr_;
  std::unique_ptr<ConnectionEngine> client_, server_;
  std::priority_queue<InFlight> queue_;
  std::uint64_t seq_ = 0;
  TxBatch tx_;
  RetryTokens retryTokens_;
};

}  // namespace lk::quic::testing
