// Frames and transport parameters: round trips and refusal of malformed input.
#include <gtest/gtest.h>

#include <functional>

#include "quic/frames.h"
#include "quic/transport_params.h"
#include "test_util.h"

using namespace lk::quic;

namespace {
// The frame points into b, which must outlive it.
Frame ParseOne(const std::vector<std::uint8_t>& b, FrameParseError* err = nullptr, AckFrame* ackOut = nullptr) {
  // Parses only the first frame in b; any bytes after it are left unread.
  Reader r(b.data(), b.size());
  Frame f;
  AckFrame ack;
  // The 3 is the same value the ACK test below passes to WriteAckFrame, so encoding and parsing
  // agree.
  auto e = ParseFrame(r, f, ack, 3);
  // The error and the ACK output are copied out only when the caller passes somewhere to put them.
  if (err) *err = e;
  if (ackOut) *ackOut = ack;
  return f;
}
template <typename Fn>
std::vector<std::uint8_t> Enc(Fn fn) {
  // 2000 bytes of room; a write that overflows leaves w not Ok, which fails the test, and the
  // buffer is then cut to what was written.
  std::vector<std::uint8_t> b(2000);
  Writer w(b.data(), b.size());
  fn(w);
  EXPECT_TRUE(w.Ok());
  b.resize(w.Len());
  return b;
}
}  // namespace

TEST(Varint, Boundaries) {
  // Each value sits on one side of a boundary between varint lengths, so each length is written
  // and read; the largest is written into the 8-byte buf.
  for (std::uint64_t v : std::initializer_list<std::uint64_t>{0, 63, 64, 16383, 16384, (1ull << 30) - 1, 1ull << 30, kMaxVarint}) {
    std::uint8_t buf[8];
    Writer w(buf, 8);
    w.Varint(v);
    Reader r(buf, w.Len());
    std::uint64_t got = 0;
    ASSERT_TRUE(r.Varint(got));
    EXPECT_EQ(got, v);
    // The length the writer used must match what VarintLen predicts.
    EXPECT_EQ(w.Len(), VarintLen(v));
  }
  // RFC 9000 appendix A.1 sample.
  auto b = Hex("c2197c5eff14e88c");
  Reader r(b.data(), b.size());
  std::uint64_t v;
  ASSERT_TRUE(r.Varint(v));
  EXPECT_EQ(v, 151288809941952652ull);
  // The same bytes cut to 3 cannot hold the whole encoding, so reading must fail.
  Reader shortR(b.data(), 3);
  EXPECT_FALSE(shortR.Varint(v));
}

TEST(Frames, RoundTrips) {
  // The temporary buffer ends with this statement; only number fields are read from f afterwards,
  // never its data pointer.
  Frame f = ParseOne(Enc([](Writer& w) { WriteStreamFrame(w, 4, 1000, reinterpret_cast<const std::uint8_t*>("abc"), 3, true, true); }));
  EXPECT_EQ(f.streamId, 4u);
  EXPECT_EQ(f.offset, 1000u);
  EXPECT_EQ(f.dataLen, 3u);
  EXPECT_TRUE(f.fin);
  f = ParseOne(Enc([](Writer& w) { WriteResetStream(w, 8, 77, 5000); }));
  EXPECT_EQ(f.type, kResetStream);
  EXPECT_EQ(f.errorCode, 77u);
  EXPECT_EQ(f.finalSize, 5000u);
  // Sixteen bytes, the first three set and the rest zero.
  std::uint8_t tok[16] = {1, 2, 3};
  ConnectionId cid = ConnectionId::Random(8);
  f = ParseOne(Enc([&](Writer& w) { WriteNewConnectionId(w, 3, 1, cid, tok); }));
  EXPECT_EQ(f.seq, 3u);
  EXPECT_EQ(f.retirePriorTo, 1u);
  EXPECT_EQ(f.cid, cid);
  // Kept in a named buffer because f.data points into it and is read below.
  auto closeBytes = Enc([](Writer& w) { WriteConnectionClose(w, true, 42, 0, "bye", 3); });
  f = ParseOne(closeBytes);
  EXPECT_EQ(f.type, kConnectionCloseApp);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data), f.dataLen), "bye");
  f = ParseOne(Enc([](Writer& w) { WriteDatagramFrame(w, reinterpret_cast<const std::uint8_t*>("xy"), 2, true); }));
  EXPECT_EQ(f.type, kDatagramLen);
  EXPECT_EQ(f.dataLen, 2u);
  f = ParseOne(Enc([](Writer& w) { WriteMaxStreams(w, false, 1000); }));
  EXPECT_EQ(f.type, kMaxStreamsUni);
  EXPECT_EQ(f.value, 1000u);
}

TEST(Frames, AckRangesAndBoundedEncoding) {
  AckFrame ack;
  // 400 ranges, each six packets wide and ten apart, newest first: 9995 to 10000, then 9985 to
  // 9990, down to 6005 to 6010.
  for (int i = 0; i < 400; i++) ack.ranges.push_back({10000 - i * 10 - 5, 10000 - i * 10});
  ack.delay = std::chrono::milliseconds(50);
  // The 200-byte limit cannot fit all 400, so the writer has to drop some and still produce a
  // frame that parses.
  auto b = Enc([&](Writer& w) { WriteAckFrame(w, ack, 3, 200); });
  EXPECT_LE(b.size(), 200u);
  AckFrame got;
  FrameParseError err;
  ParseOne(b, &err, &got);
  ASSERT_FALSE(err) << err.reason;
  // More than ten ranges must survive the limit.
  ASSERT_GT(got.ranges.size(), 10u);
  EXPECT_EQ(got.ranges[0].largest, 10000);  // newest ranges are the ones kept
  EXPECT_EQ(got.ranges[1].largest, 9990);
  EXPECT_EQ(got.ranges[1].smallest, 9985);
  EXPECT_EQ(got.delay, std::chrono::milliseconds(50));
}

TEST(Frames, AckRangesDownToPacketZero) {
  // Largest 10, first range 5: the next range starts at 5 - gap - 2.
  struct Case {
    const char* hex;
    bool ok;
  } cases[] = {
      {"020a0001050102", true},   // gap 1, range 2: down to packet 0
      {"020a0001050103", false},  // one more: below zero
      {"020a0001050300", true},   // gap 3: the range is packet 0 alone
      {"020a0001050400", false},  // gap 4: starts below zero
  };
  for (const auto& c : cases) {
    FrameParseError err;
    // A null err means the frame was accepted, so !err must match ok.
    ParseOne(Hex(c.hex), &err);
    EXPECT_EQ(!err, c.ok) << c.hex << ": " << err.reason;
  }
}

TEST(Frames, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"ack below zero", "0205000a"},           // largest 5, first range 10
      {"ack gap below zero", "020a000105100000"},
      {"truncated stream", "0f04"},
      {"stream length past end", "0a0405616263"},
      {"bad cid length", "18010015"},
      {"retire prior above seq", "1801020811223344556677880000000000000000000000000000000000000000"},
      {"max streams above 2^60", "12d100000000000001"},
      {"unknown type", "21"},
      {"empty new token", "0700"},
      {"stream data past 2^62 - 1", "0e00ffffffffffffffff0178"},  // offset 2^62 - 1, one byte
  };
  for (auto& c : cases) {
    FrameParseError err;
    ParseOne(Hex(c.hex), &err);
    // Every case must be refused; the reason text is not checked here.
    EXPECT_TRUE(err) << c.name;
  }
}

TEST(TransportParams, RoundTripAndValidation) {
  TransportParams p;
  p.initialMaxData = 32 << 20;
  p.initialMaxStreamsBidi = 1000;
  p.maxAckDelayMs = 26;
  p.disableActiveMigration = true;
  p.activeConnectionIdLimit = 4;
  p.maxDatagramFrameSize = 16383;
  p.initialScid = ConnectionId::Random(8);
  p.originalDcid = ConnectionId::Random(8);
  auto b = EncodeTransportParams(p);
  TransportParams q;
  // A null result means success, otherwise it is the reason; the third argument says the
  // parameters came from a server.
  ASSERT_EQ(DecodeTransportParams(b.data(), b.size(), true, q), nullptr);
  EXPECT_EQ(q.initialMaxData, 32u << 20);
  EXPECT_EQ(q.maxAckDelayMs, 26u);
  EXPECT_TRUE(q.disableActiveMigration);
  EXPECT_EQ(q.maxDatagramFrameSize.value_or(0), 16383u);
  // A client may not send original_destination_connection_id.
  EXPECT_NE(DecodeTransportParams(b.data(), b.size(), false, q), nullptr);
  // Duplicates, bad values and a missing initial_source_connection_id.
  auto dup = b;
  // Appended raw after an encoding that already holds this parameter, so it appears twice.
  dup.insert(dup.end(), {0x04, 0x01, 0x01});
  EXPECT_NE(DecodeTransportParams(dup.data(), dup.size(), true, q), nullptr);
  TransportParams bad = p;
  // Below 1200, which the next test shows is refused.
  bad.maxUdpPayloadSize = 1000;
  auto bb = EncodeTransportParams(bad);
  EXPECT_NE(DecodeTransportParams(bb.data(), bb.size(), true, q), nullptr);
  bad = p;
  bad.initialScid.reset();
  bb = EncodeTransportParams(bad);
  EXPECT_NE(DecodeTransportParams(bb.data(), bb.size(), true, q), nullptr);
}

// Values a peer may not send; each is refused for its own reason.
TEST(TransportParams, RuleBreakingValuesAreRefused) {
  // A server's parameters with both IDs set decode cleanly; each case changes or appends one
  // thing.
  TransportParams base;
  base.initialScid = ConnectionId::Random(8);
  base.originalDcid = ConnectionId::Random(8);
  struct Case {
    const char* name;
    std::function<void(TransportParams&)> change;
    std::vector<std::uint8_t> extra;  // raw parameters appended, none of which the base holds
    bool fromServer;
    const char* want;
  } cases[] = {
      {"ack_delay_exponent above 20", [](TransportParams& p) { p.ackDelayExponent = 21; }, {}, true,
       "invalid transport parameter value"},
      {"max_ack_delay of 2^14 ms", [](TransportParams& p) { p.maxAckDelayMs = 1 << 14; }, {}, true,
       "invalid transport parameter value"},
      {"active_connection_id_limit below 2", [](TransportParams& p) { p.activeConnectionIdLimit = 1; }, {}, true,
       "invalid transport parameter value"},
      {"initial_max_streams_bidi above 2^60", [](TransportParams& p) { p.initialMaxStreamsBidi = (1ull << 60) + 1; },
       {}, true, "invalid transport parameter value"},
      {"initial_max_streams_uni above 2^60", [](TransportParams& p) { p.initialMaxStreamsUni = (1ull << 60) + 1; },
       {}, true, "invalid transport parameter value"},
      {"max_udp_payload_size below 1200", [](TransportParams& p) { p.maxUdpPayloadSize = 1199; }, {}, true,
       "invalid transport parameter value"},
      {"stateless_reset_token from a client",
       [](TransportParams& p) {
         // Client cases drop originalDcid, which a client may not send, so that the case's own
         // value is the one refused.
         p.originalDcid.reset();
         p.statelessResetToken = std::vector<std::uint8_t>(16, 1);
       },
       {}, false, "stateless_reset_token from a client"},
      {"retry_source_connection_id from a client",
       [](TransportParams& p) {
         p.originalDcid.reset();
         p.retryScid = ConnectionId::Random(8);
       },
       {}, false, "retry_source_connection_id from a client"},
      {"preferred_address from a client", [](TransportParams& p) { p.originalDcid.reset(); }, {0x0d, 0x00}, false,
       "preferred_address from a client"},
      {"a stateless reset token of 15 bytes", nullptr, [] {
         // Two leading bytes, then padding with 7s to 17, leaving 15 bytes of value.
         std::vector<std::uint8_t> v{0x02, 0x0f};
         v.resize(17, 7);
         return v;
       }(), true, "bad stateless_reset_token"},
      {"disable_active_migration with a value", nullptr, {0x0c, 0x01, 0x00}, true, "invalid transport parameter value"},
      {"a connection ID of 21 bytes", nullptr, [] {
         // Padded to 23 bytes: 21 after the two leading ones.
         std::vector<std::uint8_t> v{0x10, 0x15};
         v.resize(23, 7);
         return v;
       }(), true, "invalid transport parameter value"},
      {"a value longer than its integer", nullptr, {0x01, 0x02, 0x01, 0x01}, true, "invalid transport parameter value"},
      {"a server without original_destination_connection_id", [](TransportParams& p) { p.originalDcid.reset(); }, {},
       true, "missing original_destination_connection_id"},
  };
  for (const Case& c : cases) {
    TransportParams p = base;
    // A null change leaves the base as is, for cases that only append bytes.
    if (c.change) c.change(p);
    auto b = EncodeTransportParams(p);
    b.insert(b.end(), c.extra.begin(), c.extra.end());
    TransportParams q;
    const char* why = DecodeTransportParams(b.data(), b.size(), c.fromServer, q);
    // An accepted case is reported and skipped so that the string comparison below never sees a
    // null pointer.
    if (!why) {
      ADD_FAILURE() << c.name << " was accepted";
      continue;
    }
    EXPECT_STREQ(why, c.want) << c.name;
  }
}

