/*
 * Tests building, sending and parsing the native datagrams that carry one UDP payload of a
 * forwarded flow. Each datagram is a 12-byte header, holding a fixed four-byte tag and a 64-bit
 * flow ID, followed by the payload. A fake connection stands in for the peer side, reporting a
 * maximum datagram size and either recording or refusing what is sent.
 */
#include "talvocore/forward/native_datagram.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace lk::forward {
namespace {

// Stands in for a peer connection's datagram side.
struct FakeDatagramConn {
  std::int64_t max = 1280;
  Error sendError;
  std::vector<Bytes> sent;

  std::int64_t MaxDatagramSize() const { return max; }
  Error SendDatagram(Bytes d) {
    // A set error is returned and nothing is recorded, so a test can see the sender pass it
    // through.
    if (sendError) return sendError;
    sent.push_back(std::move(d));
    return {};
  }
};

TEST(NativeDatagram, SendChecksSizeBeforeSending) {
  // Header and payload together must fit max: 1268 + 12 = 1280 passes, while 1269 + 12 = 1281
  // fails. An empty payload or one above 65507 bytes is invalid whatever max is. A max of 0, as on
  // a relayed connection, refuses even a single byte (13 > 0).
  struct Case {
    std::int64_t max;
    std::size_t payload;
    const char* err;  // empty: sent
  } cases[] = {
      {1280, 1268, ""},
      {1280, 1, ""},
      {1280, 1269, "UDP payload exceeds QUIC datagram MTU: 1281 > 1280"},
      {1280, 0, "invalid UDP payload length"},
      {1280, 65508, "invalid UDP payload length"},
      {0, 1, "UDP payload exceeds QUIC datagram MTU: 13 > 0"},  // relayed: no datagrams
      {70000, 65507, ""},
  };
  for (const auto& c : cases) {
    FakeDatagramConn conn;
    conn.max = c.max;
    std::string payload(c.payload, 'p');
    Error e = sendNativeDatagram(conn, 42, payload);
    if (*c.err) {
      EXPECT_EQ(e.message(), c.err);
      EXPECT_TRUE(conn.sent.empty());
    } else {
      ASSERT_FALSE(e) << e.message();
      ASSERT_EQ(conn.sent.size(), 1u);
      // Each sent datagram is the 12-byte header plus the payload.
      EXPECT_EQ(conn.sent[0].size(), 12 + c.payload);
    }
  }
}

TEST(NativeDatagram, HeaderLayoutAndSendError) {
  FakeDatagramConn conn;
  ASSERT_FALSE(sendNativeDatagram(conn, 0x0102030405060708ull, "hi"));
  // The flow ID follows the four-byte tag, most significant byte first.
  EXPECT_EQ(conn.sent.at(0), std::string("TCU\x01\x01\x02\x03\x04\x05\x06\x07\x08hi", 14));

  conn.sendError = Error::Marker("DATAGRAM frame too large");
  // The connection's own error comes back as is, matched with Is.
  EXPECT_TRUE(sendNativeDatagram(conn, 1, "x").Is(conn.sendError));
}

TEST(NativeDatagram, Parse) {
  const std::string hdr("TCU\x01\x00\x00\x00\x00\x00\x00\x00\x07", 12);
  // A datagram is accepted only with the expected tag, a nonzero flow ID and at least one payload
  // byte; the largest flow ID is allowed.
  struct Case {
    std::string d;
    bool accepted;
    std::uint64_t flow;
    std::string payload;
  } cases[] = {
      {hdr + "x", true, 7, "x"},
      {hdr + std::string(1268, 'y'), true, 7, std::string(1268, 'y')},
      {hdr, false, 0, ""},  // header alone
      {hdr.substr(0, 11), false, 0, ""},
      {"", false, 0, ""},
      {std::string("TCU\x02", 4) + hdr.substr(4) + "x", false, 0, ""},
      {std::string("TCV\x01", 4) + hdr.substr(4) + "x", false, 0, ""},
      {std::string("TCU\x01\0\0\0\0\0\0\0\0", 12) + "x", false, 0, ""},  // flow 0
      {std::string("TCU\x01\xff\xff\xff\xff\xff\xff\xff\xff", 12) + "z", true, 18446744073709551615ull, "z"},
  };
  for (const auto& c : cases) {
    auto got = parseNativeDatagram(c.d);
    ASSERT_EQ(got.has_value(), c.accepted) << c.d.size();
    if (!got) continue;
    EXPECT_EQ(got->FlowID, c.flow);
    EXPECT_EQ(got->Payload, c.payload);
  }

  // What the sender builds, the receiver reads back.
  Result<Bytes> built = buildNativeDatagram(1280, 18446744073709551615ull, "payload");
  ASSERT_TRUE(built.ok());
  auto back = parseNativeDatagram(*built);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FlowID, 18446744073709551615ull);
  EXPECT_EQ(back->Payload, "payload");
}

TEST(NativeDatagram, RandomFlowIDs) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 64; i++) {
    Result<std::uint64_t> id = randomFlowID();
    ASSERT_TRUE(id.ok());
    // Zero is never drawn, since flow 0 is rejected by the parser, and all 64 draws must differ.
    EXPECT_NE(*id, 0u);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace lk::forward
