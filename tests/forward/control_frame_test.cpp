/*
 * Tests the control-frame wire format: a 4-byte big-endian length followed by that many bytes of
 * JSON. The tests write frames with `writeControl` into a `MemoryWriter`, read them back with
 * `readControl` from a `MemoryReader`, and check the exact bytes, the 4096-byte size limit, the
 * field rules, the JSON decoding errors and how stream ends and I/O errors are reported. The
 * readers hand out only a few bytes per call, so the header and the body always arrive split
 * across reads.
 */
#include "talvocore/forward/control_frame.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "byte_stream.h"
#include "talvocore/forward/protocols.h"

namespace lk::forward {
namespace {

using test::MemoryReader;
using test::MemoryWriter;

// Big-endian bytes of `v`, most significant first; for example, 4096 gives 00 00 10 00.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The exact bytes that `writeControl` must produce for a frame whose JSON is `json`.
std::string message(std::string_view json) { return be32(static_cast<std::uint32_t>(json.size())) + std::string(json); }

// The default piece of 3 splits even the 4-byte header across two reads, so `readControl` has to
// assemble partial reads.
Result<controlFrame> readFrom(std::string bytes, std::size_t piece = 3) {
  MemoryReader r{std::move(bytes), piece};
  return readControl(r.fn());
}

TEST(ControlFrame, FramesAsWritten) {
  struct Case {
    controlFrame frame;
    const char* json;
    // For example, `{"version":1,"type":"ok"}` is 25 bytes long, so its pinned prefix is 0x19.
    std::uint32_t prefix;  // 0: not pinned
  } cases[] = {
      {{0, "ok", "", "", "", 0}, R"({"version":1,"type":"ok"})", 0x19},
      {{0, "ok", "", "", "datagram", 0}, R"({"version":1,"type":"ok","mode":"datagram"})", 0x2b},
      {{0, "error", "", "invalid request", "", 0}, R"({"version":1,"type":"error","error":"invalid request"})",
       0x36},
      {{0, "open", "web", "", "", 0}, R"({"version":1,"type":"open","service_id":"web"})", 0},
      {{7, "open", "dns", "", "framed", 0}, R"({"version":1,"type":"open","service_id":"dns","mode":"framed"})", 0},
      {{1, "open", "dns", "", "datagram", 18446744073709551615ull},
       R"({"version":1,"type":"open","service_id":"dns","mode":"datagram","flow_id":18446744073709551615})", 0},
      {{1, "", "", "", "", 0}, R"({"version":1,"type":""})", 0},
      {{1, "open", "a<b>&c", "", "", 0}, R"({"version":1,"type":"open","service_id":"a\u003cb\u003e\u0026c"})", 0},
  };
  for (const auto& c : cases) {
    MemoryWriter w;
    ASSERT_FALSE(writeControl(w.fn(), c.frame)) << c.json;
    EXPECT_EQ(w.out, message(c.json));
    if (c.prefix) {
      EXPECT_EQ(w.out.substr(0, 4), be32(c.prefix)) << c.json;
    }

    // Every frame reads back as written, with version 1.
    Result<controlFrame> back = readFrom(w.out);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Frames written with Version 0 or 7 still come back as 1, because the writer emits version 1
    // whatever the frame holds.
    controlFrame want = c.frame;
    want.Version = 1;
    EXPECT_EQ(*back, want) << c.json;
  }
}

TEST(ControlFrame, SizeLimits) {
  // Type is not limited by the reader, so it pads the JSON to an exact size.
  controlFrame f{1, "", "svc", "", "", 0};
  // Type is padded by exactly the missing number of bytes, since each 't' adds one byte to the
  // JSON. The check against 4096 confirms that the limit applies to the JSON body, not to the
  // header.
  std::size_t base = encodeControl(f).size();
  f.Type.assign(kMaxControlFrameSize - base, 't');
  ASSERT_EQ(encodeControl(f).size(), 4096u);

  MemoryWriter w;
  ASSERT_FALSE(writeControl(w.fn(), f));
  EXPECT_EQ(w.out.substr(0, 4), be32(4096));
  // A piece of 1000 means the 4096-byte body needs several reads.
  Result<controlFrame> back = readFrom(w.out, 1000);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Type, f.Type);

  // One byte over the limit: the writer must refuse the frame before writing anything, so `calls`
  // stays 0.
  f.Type += "t";
  MemoryWriter refused;
  Error e = writeControl(refused.fn(), f);
  EXPECT_EQ(e.message(), "control message too large");
  EXPECT_EQ(refused.calls, 0);

  struct Header {
    std::uint32_t size;
    const char* err;
  } headers[] = {
      {0, "invalid control frame size 0"},
      {4097, "invalid control frame size 4097"},
      {0xffffffff, "invalid control frame size 4294967295"},
  };
  // Each size, whether 0, one past the limit or the largest 32-bit value, is rejected from the
  // header alone. `consumed` equal to 4 proves that no body byte was read.
  for (const auto& h : headers) {
    // Followed by plenty of bytes: the reader must not take them.
    MemoryReader r{be32(h.size) + std::string(5000, '{')};
    Result<controlFrame> got = readControl(r.fn());
    EXPECT_EQ(got.error().message(), h.err);
    EXPECT_EQ(r.consumed, 4u);
  }
}

// Cases that decode as JSON but break a field rule. Version must be exactly 1, `service_id` may
// have at most 128 bytes and `error` at most 512, and mode must be "", "framed" or "datagram",
// with matching case. Type is not checked, unknown keys are ignored, key names match whatever
// their case, and surrounding whitespace is accepted.
TEST(ControlFrame, FieldChecks) {
  const std::string s128(128, 's'), e512(512, 'e');
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"version":2,"type":"ok"})", false},
      {R"({"version":0,"type":"ok"})", false},
      {R"({"type":"ok"})", false},  // version missing
      {R"({"version":null,"type":"ok"})", false},
      {"null", false},
      {R"({"version":1,"type":"open","service_id":")" + s128 + "s\"}", false},
      {R"({"version":1,"type":"open","service_id":")" + s128 + "\"}", true},
      {R"({"version":1,"type":"error","error":")" + e512 + "e\"}", false},
      {R"({"version":1,"type":"error","error":")" + e512 + "\"}", true},
      {R"({"version":1,"type":"ok","mode":"stream"})", false},
      {R"({"version":1,"type":"ok","mode":"Framed"})", false},
      {R"({"version":1,"type":"ok","mode":"framed"})", true},
      {R"({"version":1,"type":"ok","mode":""})", true},
      {R"({"version":1,"type":"anything"})", true},  // type is the caller's to check
      {R"({"version":1})", true},
      {R"({"version":1,"type":"ok","extra":{"a":[1,2]},"more":null})", true},
      {R"({"VERSION":1,"Type":"ok","Mode":"datagram","FLOW_ID":5})", true},
      {" {\"version\":1,\"type\":\"ok\"}\n", true},
  };
  for (const auto& c : cases) {
    // A piece of 64 makes the longer bodies arrive in several reads.
    Result<controlFrame> got = readFrom(message(c.json), 64);
    if (c.ok) {
      EXPECT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), "invalid control frame version or fields") << c.json;
    }
  }
  // Key names in other cases still fill the matching fields, here mode "datagram" and flow ID 5.
  Result<controlFrame> folded = readFrom(message(R"({"VERSION":1,"Type":"ok","Mode":"datagram","FLOW_ID":5})"));
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(*folded, (controlFrame{1, "ok", "", "", "datagram", 5}));
}

// Broken JSON, trailing data, a wrong value type or a `flow_id` outside the unsigned 64-bit range
// must fail with a decoding error, not with the field-check message.
TEST(ControlFrame, DecodingErrors) {
  const char* cases[] = {
      R"({"version":1,"type":"ok"}{})",  // two values
      R"({"version":1,"type":"ok"} x)",
      R"({"version":1,"type":"ok")",  // cut short
      "not json",
      R"([{"version":1}])",
      R"("ok")",
      R"({"version":"1","type":"ok"})",
      R"({"version":1,"type":7})",
      R"({"version":1,"type":"ok","flow_id":-1})",
      R"({"version":1,"type":"ok","flow_id":18446744073709551616})",
      R"({"version":1,"type":"ok","flow_id":"5"})",
      R"({"version":1,"type":"ok","service_id":["a"]})",
  };
  for (const char* json : cases) {
    Result<controlFrame> got = readFrom(message(json));
    ASSERT_FALSE(got.ok()) << json;
    EXPECT_NE(got.error().message(), "invalid control frame version or fields") << json;
  }
  // An array is reported as a type mismatch with a fixed message.
  EXPECT_EQ(readFrom(message("[]")).error().message(), "json: cannot unmarshal array into control frame");
}

TEST(ControlFrame, FlowIDKeepsAllBits) {
  // Values above 2^53 would lose low bits if they passed through a double. The test requires an
  // exact round trip up to the largest 64-bit value.
  for (std::uint64_t flow : {1ull, (1ull << 53) + 1, 18446744073709551615ull}) {
    MemoryWriter w;
    ASSERT_FALSE(writeControl(w.fn(), {1, "open", "s", "", "datagram", flow}));
    Result<controlFrame> back = readFrom(w.out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->FlowID, flow);
  }
}

TEST(ControlFrame, StreamEndsAndErrors) {
  const std::string full = message(R"({"version":1,"type":"ok"})");
  // No bytes at all, or a full header with no body yet, is a clean EOF. A partial header or a
  // partial body is an unexpected EOF.
  EXPECT_TRUE(readFrom("").error().Is(errEOF()));
  EXPECT_TRUE(readFrom(full.substr(0, 2)).error().Is(errUnexpectedEOF()));
  EXPECT_TRUE(readFrom(full.substr(0, 4)).error().Is(errEOF()));  // nothing of the body yet
  EXPECT_TRUE(readFrom(full.substr(0, full.size() - 1)).error().Is(errUnexpectedEOF()));

  // A read error (a reset, a deadline) comes back as it is.
  const Error reset = Error::Marker("stream reset");
  // The reader stops after 6 bytes, 4 of header and 2 of body, and then returns `reset`.
  // `readControl` must pass that same error up unchanged.
  MemoryReader r{full.substr(0, 6), 3, reset};
  EXPECT_TRUE(readControl(r.fn()).error().Is(reset));

  // Writes: partial writes are continued, errors and zero-byte writes returned.
  MemoryWriter slow;
  // One byte per call: `writeControl` must keep calling until the whole frame has been written.
  slow.piece = 1;
  ASSERT_FALSE(writeControl(slow.fn(), {1, "ok", "", "", "", 0}));
  EXPECT_EQ(slow.out, full);
  MemoryWriter stuck;
  // After 5 bytes this writer accepts 0 bytes and returns no error; `writeControl` must report a
  // short write instead of looping forever.
  stuck.failAfter = 5;
  EXPECT_TRUE(writeControl(stuck.fn(), {1, "ok", "", "", "", 0}).Is(errShortWrite()));
  MemoryWriter broken;
  broken.failAfter = 5;
  broken.failure = reset;
  EXPECT_TRUE(writeControl(broken.fn(), {1, "ok", "", "", "", 0}).Is(reset));
}

// A peer that sends part of a header and then stalls is cut off by the read
// function's deadline; the reader does not wait beyond it.
TEST(ControlFrame, StalledPeerHitsDeadline) {
  // Two bytes of a four-byte header are written and then nothing more, so `readControl` stays
  // stuck inside the header.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "\x00\x00", 2), 2);
  const Error deadline = Error::Marker("i/o timeout");
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  // The read function polls with the time left until the 100 ms deadline and returns the deadline
  // marker once the time runs out. Only a poll interrupted by a signal is retried.
  ReadFn read = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return deadline;
      pollfd p{sv[0], POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return deadline;
      ssize_t k = ::read(sv[0], buf, n);
      if (k < 0) return Error::Errno(errno, "read");
      return static_cast<std::size_t>(k);
    }
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(readControl(read).error().Is(deadline));
  // A 5-second bound only proves that the reader gave up at the deadline instead of blocking on
  // the socket.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
}  // namespace lk::forward
