// Our client against our server over loopback.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "loopback.h"

using namespace lk::quic;
using namespace lk::quic::testing;

namespace {
std::string ReadAll(Stream& s, QuicError* err) {
  std::string out;
  std::uint8_t buf[65536];
  for (;;) {
    QuicError e;
    std::size_t n = s.Read(buf, sizeof buf, &e);
    out.append(reinterpret_cast<char*>(buf), n);
    if (e) {
      if (e.kind != QuicError::Kind::Eof && err) *err = e;
      return out;
    }
  }
}
}  // namespace

TEST(Connection, HandshakeAndEcho) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  EXPECT_EQ(p.cc->Alpn(), "lk-test");
  EXPECT_EQ(p.sc->Alpn(), "lk-test");
  EXPECT_EQ(p.cc->PeerCertificates().size(), 1u);
  QuicError e;
  auto s = p.cc->OpenStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(s) << e.message;
  const std::string msg = "hello over quic";
  ASSERT_EQ(s->Write(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size(), &e), msg.size());
  ASSERT_FALSE(s->CloseWrite());
  auto ss = p.sc->AcceptStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(ss) << e.message;
  EXPECT_EQ(ss->Id(), 0u);
  std::string got = ReadAll(*ss, &e);
  EXPECT_EQ(got, msg);
  ss->Write(reinterpret_cast<const std::uint8_t*>(got.data()), got.size(), &e);
  ss->CloseWrite();
  EXPECT_EQ(ReadAll(*s, &e), msg);
  EXPECT_FALSE(e) << e.message;
}

TEST(Connection, BulkTransferBothWaysByteExact) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  QuicError e;
  const std::size_t kSize = 32 << 20;
  std::vector<std::uint8_t> data(kSize);
  for (std::size_t i = 0; i < kSize; i++) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  auto s = p.cc->OpenStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(s);
  std::thread writer([&] {
    QuicError we;
    for (std::size_t off = 0; off < kSize; off += 100000) s->Write(data.data() + off, std::min<std::size_t>(100000, kSize - off), &we);
    s->CloseWrite();
  });
  auto ss = p.sc->AcceptStream(In(std::chrono::seconds(5)), &e);
  ASSERT_TRUE(ss);
  // The server echoes everything back while the client is still sending.
  std::thread echo([&] {
    std::vector<std::uint8_t> buf(1 << 16);
    QuicError re;
    for (;;) {
      std::size_t n = ss->Read(buf.data(), buf.size(), &re);
      if (n) ss->Write(buf.data(), n, &re);
      if (re) break;
    }
    ss->CloseWrite();
  });
  std::string back = ReadAll(*s, &e);
  writer.join();
  echo.join();
  EXPECT_FALSE(e) << e.message;
  ASSERT_EQ(back.size(), kSize);
  EXPECT_TRUE(std::memcmp(back.data(), data.data(), kSize) == 0);
  auto st = p.cc->GetStats();
  std::printf("packets sent %llu lost %llu size %zu\n", (unsigned long long)st.packetsSent, (unsigned long long)st.packetsLost, st.packetSize);
}
