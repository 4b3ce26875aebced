// The tuning modules inside real connections of the engine over 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "quic/connection.h"
#include "quic/endpoint.h"
#include "quictune/engine_settings.h"

namespace lk::quictune {
namespace {

using namespace std::chrono_literals;

// A deadline d from now on the engine clock.
quic::Time in(quic::Duration d) { return quic::Now() + d; }

quic::Settings settingsFrom(Config c, bool server) {
  // The record must pass checkConfig before completeConfig fills it in.
  EXPECT_FALSE(checkConfig(c));
  quic::Settings s;
  fillEngineSettings(completeConfig(c), s);
  s.tls.alpn = {"lk-tune-test"};
  s.tls.serverName = "localhost";
  if (server) {
    std::string err;
    s.tls.credentials = quic::TlsCredentials::SelfSigned("localhost", &err);
    EXPECT_TRUE(s.tls.credentials) << err;
  } else {
    // The client accepts any non-empty chain, which lets the self-signed server certificate
    // through.
    s.tls.verifyPeer = [](const std::vector<std::vector<std::uint8_t>>& chain) { return !chain.empty(); };
  }
  return s;
}

struct Link {
  std::shared_ptr<quic::Endpoint> server, client;
  std::shared_ptr<quic::Connection> sc, cc;

  explicit Link(const Config& c) {
    std::string err;
    // Port 0 lets the system pick free ports; LocalPort tells the client where the server is.
    server = quic::Endpoint::Open("127.0.0.1:0", &err);
    client = quic::Endpoint::Open("127.0.0.1:0", &err);
    if (!server || !client) {
      ADD_FAILURE() << err;
      return;
    }
    server->Listen(settingsFrom(c, true));
    quic::QuicError e;
    cc = client->Dial("127.0.0.1:" + std::to_string(server->LocalPort()), settingsFrom(c, false), in(5s), &e);
    // On any failure sc stays null, and the test checks this before using the link.
    if (cc) sc = server->Accept(in(5s), &e);
    if (!sc) ADD_FAILURE() << e.message;
  }
  ~Link() {
    if (client) client->Close();
    if (server) server->Close();
  }
};

TEST(TunedConnection, StartsAtTheFloorAndMovesDataExactly) {
  struct Case {
    bool datagrams;
    quic::ByteCount packets;  // initial window
  };
  for (Case tc : {Case{true, 384}, Case{false, 32}}) {
    Config c = defaultQuicConfig().Clone();
    c.EnableDatagrams = tc.datagrams;
    Link l(c);
    ASSERT_TRUE(l.sc && l.cc);
    auto st = l.cc->GetStats();
    // Path MTU discovery may already have raised the packet size: a window at
    // the floor follows it, the untuned initial window keeps the first size.
    quic::ByteCount size = tc.datagrams ? static_cast<quic::ByteCount>(st.packetSize) : kDefaultInitialPacketSize;
    EXPECT_EQ(st.congestionWindow, tc.packets * size) << tc.datagrams;

    const std::size_t kSize = 8 << 20;
    std::vector<std::uint8_t> data(kSize);
    // A varying byte pattern, so a dropped, repeated or reordered chunk fails the memcmp.
    for (std::size_t i = 0; i < kSize; i++) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    quic::QuicError e;
    auto s = l.cc->OpenStream(in(2s), &e);
    ASSERT_TRUE(s) << e.message;
    // The write runs on its own thread while this thread reads.
    std::thread writer([&] {
      quic::QuicError we;
      s->Write(data.data(), data.size(), &we);
      s->CloseWrite();
    });
    auto rs = l.sc->AcceptStream(in(5s), &e);
    ASSERT_TRUE(rs) << e.message;
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(1 << 16);
    rs->SetReadDeadline(in(30s));
    for (;;) {
      quic::QuicError re;
      std::size_t n = rs->Read(buf.data(), buf.size(), &re);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // Bytes returned together with an error are kept before the error is checked; the stream
      // must end with Eof.
      if (re) {
        EXPECT_EQ(re.kind, quic::QuicError::Kind::Eof) << re.message;
        break;
      }
    }
    writer.join();
    ASSERT_EQ(got.size(), kSize);
    EXPECT_EQ(std::memcmp(got.data(), data.data(), kSize), 0);
    st = l.cc->GetStats();
    if (tc.datagrams) {
      // After the transfer the tuned window is still at or above its 384-packet floor.
      EXPECT_GE(st.congestionWindow, 384 * static_cast<quic::ByteCount>(st.packetSize));
    }
  }
}

}  // namespace
}  // namespace lk::quictune
