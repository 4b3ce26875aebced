/*
 * Round-trips UDP payloads through writePacket and readPacket, which frame each payload on a byte
 * stream behind a two-byte big-endian length. The in-memory writer and reader from byte_stream.h
 * split writes and reads into pieces, stop after a byte count, or fail on purpose. The writer
 * accepts lengths from 1 to 65507, and the reader rejects anything else, or a length its buffer
 * cannot hold, before it takes any payload.
 */
#include "talvocore/forward/udp_packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "byte_stream.h"
#include "talvocore/forward/protocols.h"

namespace lk::forward {
namespace {

using test::MemoryReader;
using test::MemoryWriter;

// Byte i is i*7+1 cut to a char, so every position differs from its neighbours and a shifted or
// misread byte breaks the comparison; the first byte is 1.
std::string payloadOf(std::size_t n) {
  std::string p(n, '\0');
  for (std::size_t i = 0; i < n; i++) p[i] = static_cast<char>(i * 7 + 1);
  return p;
}

TEST(UDPPacket, RoundTripsAtEverySizeClass) {
  // Sizes around the single-write limit and the maximum, one after another on
  // one stream, written in small pieces and read in small pieces.
  std::vector<std::size_t> sizes = {1, 2, 255, 256, 1200, 2047, 2048, 2049, 65506, 65507};
  MemoryWriter w;
  w.piece = 1000;
  for (std::size_t n : sizes) ASSERT_FALSE(writePacket(w.fn(), payloadOf(n))) << n;
  // Length 1 as 0x00 0x01, then the first payload byte, 1.
  EXPECT_EQ(w.out.substr(0, 3), std::string("\x00\x01\x01", 3));

  MemoryReader r{w.out, 777};
  std::vector<char> buf(kMaxUDPPayload);
  for (std::size_t n : sizes) {
    Result<std::string_view> got = readPacket(r.fn(), buf);
    ASSERT_TRUE(got.ok()) << n << ": " << got.error().message();
    // The result is a view into the caller's buffer.
    EXPECT_EQ(got->data(), buf.data());
    EXPECT_EQ(*got, payloadOf(n)) << n;
  }
  // A stream ending cleanly between packets gives EOF, not an unexpected EOF.
  EXPECT_TRUE(readPacket(r.fn(), buf).error().Is(errEOF()));
}

TEST(UDPPacket, WriterRefusesBadLengths) {
  for (std::size_t n : {std::size_t{0}, std::size_t{65508}, std::size_t{70000}}) {
    MemoryWriter w;
    EXPECT_EQ(writePacket(w.fn(), payloadOf(n)).message(), "invalid UDP payload length " + std::to_string(n));
    EXPECT_EQ(w.calls, 0);
  }
}

TEST(UDPPacket, ReaderRefusesBadLengths) {
  struct Case {
    std::string bytes;
    std::size_t buf;
    const char* err;
  } cases[] = {
      {std::string("\x00\x00", 2) + "abc", kMaxUDPPayload, "invalid UDP packet length 0"},
      {std::string("\xff\xe4", 2) + "abc", kMaxUDPPayload, "invalid UDP packet length 65508"},
      {std::string("\xff\xff", 2) + "abc", 70000, "invalid UDP packet length 65535"},
      {std::string("\x00\x05", 2) + "abcde", 4, "invalid UDP packet length 5"},
  };
  for (const auto& c : cases) {
    MemoryReader r{c.bytes};
    std::vector<char> buf(c.buf);
    EXPECT_EQ(readPacket(r.fn(), buf).error().message(), c.err);
    // Only the two-byte header was read; the last case shows a valid length larger than the buffer
    // is refused too.
    EXPECT_EQ(r.consumed, 2u) << c.err;  // nothing of the payload was taken
  }
}

TEST(UDPPacket, TruncatedAndFailingStreams) {
  std::vector<char> buf(kMaxUDPPayload);
  MemoryReader half{std::string("\x00", 1)};
  EXPECT_TRUE(readPacket(half.fn(), buf).error().Is(errUnexpectedEOF()));
  MemoryReader cut{std::string("\x00\x05", 2) + "abc"};
  EXPECT_TRUE(readPacket(cut.fn(), buf).error().Is(errUnexpectedEOF()));

  const Error reset = Error::Marker("stream reset");
  MemoryWriter w;
  w.failAfter = 4000;
  w.failure = reset;
  EXPECT_TRUE(writePacket(w.fn(), payloadOf(5000)).Is(reset));
  MemoryWriter stuck;
  stuck.failAfter = 1;
  // A writer that stops taking bytes without an error of its own is reported as a short write.
  EXPECT_TRUE(writePacket(stuck.fn(), payloadOf(10)).Is(errShortWrite()));
}

}  // namespace
}  // namespace lk::forward
