/*
 * Tests the multistream-select message codec and both ends of the negotiation. mss::encode frames
 * one text line behind a varint length. mss::decode returns an empty optional while bytes are
 * missing, and an error once the bytes cannot form a valid message. selectOutbound proposes
 * protocols in order over a stream, and handleInbound answers them with a predicate; both hand
 * back any bytes read past the agreed line as pending. mss::Responder is a push-driven responder:
 * it is fed arbitrary pieces and appends its answers to a caller buffer.
 */
#include "p2p/multistream.h"

#include <gtest/gtest.h>

#include <thread>

#include "pipe.h"

namespace lk::p2p {
namespace {

using testing::Pipe;
using testing::Script;

TEST(Multistream, EncodeAndDecode) {
  Bytes m = mss::encode("/multistream/1.0.0");
  // The 18-character text plus a line feed gives a length of 19 (0x13), so the whole message is 1
  // + 19 = 20 bytes.
  EXPECT_EQ(m, Bytes("\x13/multistream/1.0.0\n", 20));
  auto d = mss::decode(m + "rest");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->text, "/multistream/1.0.0");
  // used counts only the message, so the trailing "rest" is left for the caller.
  EXPECT_EQ((*d)->used, m.size());
  // Every strict prefix asks for more bytes.
  for (std::size_t i = 0; i < m.size(); ++i) {
    auto p = mss::decode(ByteView(m).substr(0, i));
    ASSERT_TRUE(p.ok()) << i;
    EXPECT_FALSE(p->has_value()) << i;
  }
}

TEST(Multistream, MalformedMessagesAreRefused) {
  struct Case {
    const char* name;
    Bytes in;
  };
  Bytes longLen;
  // The over-limit length comes with only one body byte, so refusal must follow from the declared
  // length alone, before the body arrives.
  appendUvarint(longLen, mss::kMaxMessage + 1);
  const Case cases[] = {
      {"no line feed", Bytes("\x03" "abc", 4)},
      {"empty text", Bytes("\x01\n", 2)},
      {"zero length", Bytes("\x00", 1)},
      {"line feed inside", Bytes("\x04" "a\nb\n", 5)},
      {"NUL inside", Bytes("\x04" "a\0b\n", 5)},
      {"over the limit", longLen + "x"},
      {"non-minimal varint", Bytes("\x83\x00", 2)},
      {"ten-byte varint", Bytes(10, '\xff')},
  };
  // Each malformed input is checked both by the buffer decoder and by readMessage over a scripted
  // stream, so the two paths must keep the same rules.
  for (const auto& c : cases) {
    auto d = mss::decode(c.in);
    EXPECT_FALSE(d.ok()) << c.name;
    Script s{c.in};
    BufferedReader r(s.io().read);
    EXPECT_FALSE(mss::readMessage(r).ok()) << c.name;
  }
}

TEST(Multistream, NegotiatesTheFirstServedProtocolAndKeepsPipelinedBytes) {
  Pipe p;
  // It starts as an error so that a responder thread which never assigns it leaves a failure to
  // report.
  Result<mss::Selected> in = Error::New("not run");
  // The responder runs on its own thread because each side blocks on the pipe waiting for the
  // other.
  std::thread responder([&] {
    in = mss::handleInbound(p.b(), [](const std::string& s) { return s == "/echo/1.0.0"; });
    // It writes as soon as the protocol is agreed, so these bytes can arrive in the same read as
    // the initiator's final answer.
    if (in.ok()) p.b().write("from-responder");
  });
  // "/missing/1.0.0" is answered with na, and the initiator then falls through to "/echo/1.0.0".
  auto out = mss::selectOutbound(p.a(), {"/missing/1.0.0", "/echo/1.0.0"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->protocol, "/echo/1.0.0");
  responder.join();
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_EQ(in->protocol, "/echo/1.0.0");
  // The responder's first data may already sit in the initiator's buffer.
  Bytes got = out->pending;
  // 14 is the length of "from-responder"; reading continues until the part not already in pending
  // has arrived.
  while (got.size() < 14) {
    std::uint8_t buf[64];
    auto n = p.a().read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "from-responder");
}

TEST(Multistream, ResponderKeepsDataSentWithTheProposal) {
  // The payload comes in the same buffer as the proposal, so handleInbound must keep whatever it
  // over-reads.
  Script s{mss::encode(mss::kProtocolID) + mss::encode("/a") + "payload"};
  auto r = mss::handleInbound(s.io(), [](const std::string&) { return true; });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->protocol, "/a");
  EXPECT_EQ(r->pending, "payload");
  // Only the header echo and the protocol echo are written; the payload is not echoed.
  EXPECT_EQ(s.written, mss::encode(mss::kProtocolID) + mss::encode("/a"));
}

TEST(Multistream, ErrorsOfTheExchange) {
  struct Case {
    const char* name;
    Bytes peer;
    const char* want;
  };
  const Case outbound[] = {
      {"refused all", mss::encode(mss::kProtocolID) + mss::encode("na") + mss::encode("na"), "protocols not supported"},
      {"wrong header", mss::encode("/multistream/2.0.0"), "unexpected multistream header"},
      {"wrong echo", mss::encode(mss::kProtocolID) + mss::encode("/other"), "unexpected multistream answer"},
      {"ends early", mss::encode(mss::kProtocolID), "unexpected EOF"},
  };
  for (const auto& c : outbound) {
    Script s{c.peer};
    auto r = mss::selectOutbound(s.io(), {"/a", "/b"});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
  Script refused{mss::encode(mss::kProtocolID) + mss::encode("na") + mss::encode("na")};
  // Callers can test for refusal with Is against errNotSupported instead of matching the message
  // text.
  EXPECT_TRUE(mss::selectOutbound(refused.io(), {"/a", "/b"}).error().Is(mss::errNotSupported()));

  // The responder answers "na" to what it does not serve, and gives up after
  // a bounded number of proposals.
  Bytes many = mss::encode(mss::kProtocolID);
  // Every one of the kMaxProposals + 1 proposals is refused, so only the proposal cap can end the
  // exchange.
  for (int i = 0; i < mss::kMaxProposals + 1; ++i) many += mss::encode("/x" + std::to_string(i));
  Script flood{many};
  auto r = mss::handleInbound(flood.io(), [](const std::string&) { return false; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "too many multistream proposals");
  // Refused proposals are answered with na before the responder gives up.
  EXPECT_NE(flood.written.find(mss::encode("na")), std::string::npos);
}

TEST(Multistream, ResponderEngineTakesBytesInAnyPieces) {
  auto serves = [](const std::string& p) { return p == "/b"; };
  const Bytes in = mss::encode(mss::kProtocolID) + mss::encode("/a") + mss::encode("/b") + "request";
  const Bytes answers = mss::encode(mss::kProtocolID) + mss::encode("na") + mss::encode("/b");
  // Piece sizes are 1 byte, 3 bytes and the whole input, so messages split across feeds in
  // different places.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, in.size()}) {
    mss::Responder r(serves);
    Bytes out;
    Result<mss::Responder::Step> step = mss::Responder::Step::More;
    std::size_t at = 0;
    // Feeding stops at the first step that is not More, so the bytes after at are never fed to the
    // responder.
    for (; at < in.size() && *step == mss::Responder::Step::More; at += piece) {
      step = r.feed(ByteView(in).substr(at, piece), &out);
      ASSERT_TRUE(step.ok()) << piece << ": " << step.error().message();
      // Whatever the piece size, the internal buffer never grows past the bound.
      EXPECT_LE(r.buffered(), mss::kMaxMessage + 2);
    }
    ASSERT_EQ(*step, mss::Responder::Step::Selected) << piece;
    EXPECT_EQ(out, answers) << piece;
    EXPECT_EQ(r.selected().protocol, "/b");
    // What came with the agreed line stays for the protocol; the rest is
    // still on the stream.
    EXPECT_EQ(r.selected().pending + in.substr(std::min(at, in.size())), "request") << piece;
  }

  // Half a header is no answer and no error: it waits for more.
  mss::Responder half(serves);
  Bytes out;
  // The first 5 bytes of the header are not enough to decide anything.
  auto step = half.feed(mss::encode(mss::kProtocolID).substr(0, 5), &out);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(*step, mss::Responder::Step::More);
  EXPECT_TRUE(out.empty());

  mss::Responder wrong(serves);
  // A wrong header is an error from feed, not a More that waits for more bytes.
  EXPECT_FALSE(wrong.feed(mss::encode("/multistream/2.0.0"), &out).ok());
}

}  // namespace
}  // namespace lk::p2p
