#pragma once
// A stranger driven raw from a test: a QUIC transport with an identity of its
// own that dials a host and opens streams on which it writes whatever the
// test says, following none of the host's rules.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/keys.h"
#include "p2p/quic_transport.h"
#include "quic/connection.h"
#include "quic/settings.h"

namespace lk::p2p::testing {

struct RawPeer {
  std::shared_ptr<QuicTransport> tr;
  TransportConnPtr conn;
  std::vector<std::shared_ptr<quic::Stream>> streams;
  PeerID id;

  // A fresh identity dialling 127.0.0.1:port, where `to` listens; conn is
  // empty when the dial failed.
  static std::unique_ptr<RawPeer> dial(std::uint16_t port, const PeerID& to) {
    auto r = std::make_unique<RawPeer>();
    auto key = generateEd25519();
    EXPECT_TRUE(key.ok());
    if (!key.ok()) return r;
    r->id = PeerID::fromPublicKey(key->publicKey());
    auto tr = NewTransport(*key, {}, {});
    EXPECT_TRUE(tr.ok());
    if (!tr.ok()) return r;
    r->tr = *tr;
    // The handshake gets the dial's whole bound: many strangers dialling at
    // once on a loaded machine take longer than the default.
    quic::Settings base;
    base.handshakeIdleTimeout = std::chrono::seconds(10);
    EXPECT_FALSE(r->tr->Listen("127.0.0.1", 0, base));
    auto c = r->tr->Dial(Context::withTimeout(Context::background(), std::chrono::seconds(10)),
                         "127.0.0.1:" + std::to_string(port), to);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) r->conn = *c;
    return r;
  }
  ~RawPeer() { close(); }
  void close() {
    if (conn) conn->Close();
    if (tr) tr->Close();
    conn = nullptr;
    tr = nullptr;
  }

  // Opens a stream and writes first on it (null when it could not open).
  std::shared_ptr<quic::Stream> send(const Bytes& first) {
    auto s = conn->OpenStream(Context::withTimeout(Context::background(), std::chrono::seconds(2)));
    if (!s.ok()) return nullptr;
    quic::QuicError err;
    (*s)->Write(reinterpret_cast<const std::uint8_t*>(first.data()), first.size(), &err);
    streams.push_back(*s);
    return *s;
  }
};

// Strangers that finish the handshake with a host and then say nothing: each
// takes the first stream the host opens on it (its identify request) and
// never answers. They dial at once, one thread each, owned and joined here.
class SilentStrangers {
 public:
  SilentStrangers(std::size_t n, std::uint16_t port, const PeerID& to) : peers_(n) {
    for (std::size_t i = 0; i < n; ++i)
      threads_.emplace_back([this, i, port, to] {
        peers_[i] = RawPeer::dial(port, to);
        if (!peers_[i]->conn) return;
        ++connected_;
        auto s = peers_[i]->conn->AcceptStream(ctx_);
        if (!s.ok()) return;
        peers_[i]->streams.push_back(*s);
        ++asked_;
      });
  }
  ~SilentStrangers() {
    ctx_->cancel();
    for (auto& t : threads_) t.join();
  }
  std::size_t connected() const { return connected_; }
  // Requests of the host held unanswered.
  std::size_t asked() const { return asked_; }

 private:
  ContextPtr ctx_ = Context::withCancel(Context::background());
  std::vector<std::unique_ptr<RawPeer>> peers_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> connected_{0}, asked_{0};
};

}  // namespace lk::p2p::testing
