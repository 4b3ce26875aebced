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
