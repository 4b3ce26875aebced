// Frames that a well-behaved peer never sends, handed to a server engine over
// the simulated link: each must close the connection with the right error.
#include <gtest/gtest.h>

#include <functional>

#include "engine_access.h"
#include "link_sim.h"
#include "loopback.h"

using namespace lk::quic;
using namespace lk::quic::testing;
using namespace std::chrono_literals;

namespace {

// Encodes the frames into a fresh 1200-byte buffer, then trims the buffer to what was written.
std::vector<std::uint8_t> Frames(const std::function<void(Writer&)>& write) {
  std::vector<std::uint8_t> b(1200);
  Writer w(b.data(), b.size());
  write(w);
  // PADDING up to the sample that header protection needs.
  b.resize(std::max<std::size_t>(w.Len(), 24), 0);
  return b;
}

// One byte at the end of [0, end) of a client stream: the peer claims the
// whole range without sending it.
void StreamUpTo(Writer& w, std::uint64_t id, std::uint64_t end) {
  // One byte at offset end-1 puts the stream's highest offset at end, so flow control counts end
  // bytes. For example, end = window + 1 lands one byte past the window.
  const std::uint8_t byte = 'x';
  WriteStreamFrame(w, id, end - 1, &byte, 1, false, true);
}

bool Established(LinkSim& sim) {
  // Both handshakes must complete within 10 s of virtual time. Server() is null until the first
  // Initial arrives, so it is checked before use.
  return sim.RunUntil([&] { return sim.Client().HandshakeComplete() && sim.Server() && sim.Server()->HandshakeComplete(); },
                      10s);
}

void NewCid(Writer& w, std::uint64_t seq, std::uint64_t retirePriorTo) {
  // Zero reset token. A new random 8-byte ID on each call means two calls never carry the same ID.
  std::uint8_t token[16] = {};
  WriteNewConnectionId(w, seq, retirePriorTo, ConnectionId::Random(8), token);
}

// A fresh connection whose server receives `frames` in one packet from the
// client; its closing error is then in sim.Server()->CloseError().
void DeliverAfterHandshake(LinkSim& sim, const std::function<void(Writer&)>& frames) {
  // An ASSERT inside a void helper only returns from the helper. Callers therefore wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the case when the handshake fails.
  ASSERT_TRUE(Established(sim));
  // The packet goes straight into the server engine at the current virtual time, bypassing the
  // link's delay and loss.
  EngineTestAccess::Deliver(sim.Client(), *sim.Server(), Frames(frames), sim.Now());
}

}  // namespace

// Each frame a client breaks a rule with; the server closes with the code
// the rule names, and no frame after the broken one is handled.
TEST(HostileFrames, RuleBreakingFramesCloseTheConnection) {
  const Settings server = TestServerSettings();
  const std::uint64_t stream = server.initialStreamReceiveWindow;
  // Stream IDs with low two bits 0 are client bidirectional, and ID 4n is the stream numbered n.
  // With maxIncomingStreams = 100, ID 400 is the 101st such stream, one past the limit.
  const std::uint64_t pastStreamLimit = 4 * static_cast<std::uint64_t>(server.maxIncomingStreams);
  const std::uint8_t data[20] = {};
  struct Case {
    const char* name;
    std::function<void(Writer&)> frames;
    std::uint64_t code;
    const char* message;
  } cases[] = {
      {"data on a server stream never opened", [&](Writer& w) { WriteStreamFrame(w, 1, 0, data, 1, false, true); },
       kStreamStateError, "frame for a stream we have not opened"},
      {"a stream past the stream limit",
       [&](Writer& w) { WriteStreamFrame(w, pastStreamLimit, 0, data, 1, false, true); }, kStreamLimitError,
       "stream limit exceeded"},
      {"data past the stream's limit", [&](Writer& w) { StreamUpTo(w, 0, stream + 1); }, kFlowControlError,
       "stream flow control exceeded"},
      {"STOP_SENDING for the client's own unidirectional stream", [&](Writer& w) { WriteStopSending(w, 2, 0); },
       kStreamStateError, "STOP_SENDING for a receive-only stream"},
      {"MAX_STREAM_DATA for the client's own unidirectional stream",
       [&](Writer& w) { WriteMaxStreamData(w, 2, 1 << 20); }, kStreamStateError,
       "MAX_STREAM_DATA for a receive-only stream"},
      {"data past a reset's final size",
       [&](Writer& w) {
         // The reset fixes the final size at 10. The stream frame after it carries 20 bytes from
         // offset 0.
         WriteResetStream(w, 0, 0, 10);
         WriteStreamFrame(w, 0, 0, data, 20, false, true);
       },
       kFinalSizeError, "data beyond the final size"},
      {"a reset below the data received",
       [&](Writer& w) {
         // 20 bytes arrive first. The reset then claims a final size of 10, below what was already
         // received.
         WriteStreamFrame(w, 0, 0, data, 20, false, true);
         WriteResetStream(w, 0, 0, 10);
       },
       kFinalSizeError, "final size changed"},
      {"a second end before the first",
       [&](Writer& w) {
         // The first frame ends the stream at 20. The second ends it again at 10.
         WriteStreamFrame(w, 0, 0, data, 20, true, true);
         WriteStreamFrame(w, 0, 0, data, 10, true, true);
       },
       kFinalSizeError, "data beyond the final size"},
      {"NEW_TOKEN from a client", [&](Writer& w) { WriteNewToken(w, data, 8); }, kProtocolViolation,
       "NEW_TOKEN from a client"},
      {"HANDSHAKE_DONE from a client", [&](Writer& w) { w.Varint(kHandshakeDone); }, kProtocolViolation,
       "HANDSHAKE_DONE from a client"},
      {"handshake data far ahead of what was read", [&](Writer& w) { WriteCryptoFrame(w, 64 * 1024, data, 1); },
       kCryptoBufferExceeded, "too much buffered handshake data"},
      {"more connection IDs than the limit",
       [&](Writer& w) {
         // Five new IDs, sequences 10 through 14, with nothing retired.
         for (std::uint64_t seq = 10; seq < 15; seq++) NewCid(w, seq, 0);
       },
       0x9, "too many connection IDs"},
      {"a connection ID sequence reused with another ID",
       [&](Writer& w) {
         // Sequence 10 twice. NewCid draws a new random ID each time, so the two frames disagree
         // about the ID.
         NewCid(w, 10, 10);
         NewCid(w, 10, 10);
       },
       kProtocolViolation, "connection ID sequence reused"},
      {"retiring a connection ID never issued", [&](Writer& w) { WriteRetireConnectionId(w, 1000); },
       kProtocolViolation, "retiring an unknown connection ID"},
      {"an acknowledgement of a packet never sent",
       [&](Writer& w) {
         // An ACK claiming packet 1000000, far beyond anything the server has sent this early.
         w.Varint(kAck);
         w.Varint(1000000);  // largest acknowledged
         w.Varint(0);        // delay
         w.Varint(0);        // no further ranges
         w.Varint(0);        // first range
       },
       kProtocolViolation, "acknowledgement of an unsent packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh simulation with the default seed, so one case's close cannot leak
    // into the next.
    LinkSim sim(TestSettings(), server);
    ASSERT_NO_FATAL_FAILURE(DeliverAfterHandshake(sim, c.frames));
    // The error is read right after Deliver, so the server must close while handling that one
    // packet, with no further simulation.
    const QuicError& e = sim.Server()->CloseError();
    EXPECT_EQ(e.kind, QuicError::Kind::Transport) << e.message;
    EXPECT_EQ(e.code, c.code) << e.message;
    // Several cases share a code; the message fragment shows which rule tripped.
    EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
  }
}

TEST(HostileFrames, DataOverManyStreamsPastTheConnectionLimitIsAFlowControlError) {
  const Settings server = TestServerSettings();
  const std::uint64_t stream = server.initialStreamReceiveWindow, conn = server.initialConnectionReceiveWindow;
  // Together with the next check this guarantees stream 4, ending at conn - stream, stays inside
  // its own window. Only the connection total can then be exceeded. For example, stream = 1 MiB
  // and conn = 1.5 MiB gives 1 + 0.5 = conn exactly.
  ASSERT_LT(stream, conn);
  ASSERT_LT(conn - stream, stream);
  struct Case {
    const char* name;
    std::function<void(Writer&)> frames;
    bool refused;
  } cases[] = {
      {"two streams, each within its limit, together at the connection's limit",
       [&](Writer& w) {
         StreamUpTo(w, 0, stream);
         StreamUpTo(w, 4, conn - stream);
       },
       false},
      {"a third stream one byte past it",
       [&](Writer& w) {
         StreamUpTo(w, 0, stream);
         StreamUpTo(w, 4, conn - stream);
         // The third stream's single byte brings the connection total to conn + 1.
         StreamUpTo(w, 8, 1);
       },
       true},
      {"a reset whose final size passes it",
       [&](Writer& w) {
         StreamUpTo(w, 0, stream);
         // A reset's final size counts toward the connection total even though no data was sent:
         // stream + (conn - stream + 1) = conn + 1.
         WriteResetStream(w, 4, 0, conn - stream + 1);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSim sim(TestSettings(), server);
    ASSERT_NO_FATAL_FAILURE(DeliverAfterHandshake(sim, c.frames));
    const QuicError& e = sim.Server()->CloseError();
    if (!c.refused) {
      // QuicError converts to bool; false means the server did not close.
      EXPECT_FALSE(e) << e.message;
      continue;
    }
    EXPECT_EQ(e.kind, QuicError::Kind::Transport);
    EXPECT_EQ(e.code, kFlowControlError) << e.message;
    EXPECT_NE(e.message.find("connection flow control exceeded"), std::string::npos) << e.message;
    // The client must learn of the close over the simulated link within 5 s, carrying the same
    // code.
    ASSERT_TRUE(sim.RunUntil([&] { return bool(sim.Client().CloseError()); }, 5s));
    EXPECT_EQ(sim.Client().CloseError().code, kFlowControlError);
  }
}
