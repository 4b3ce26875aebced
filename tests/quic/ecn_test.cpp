// ECN: the validation rules of one path, and marks crossing real loopback
// sockets (the simulated-path cases are with the engine's other link tests).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "loopback.h"
#include "quic/ecn_validation.h"

using namespace lk::quic;
using namespace lk::quic::testing;
using namespace std::chrono_literals;

namespace {

using State = EcnValidator::State;

AckFrame Counts(std::uint64_t ect0, std::uint64_t ect1, std::uint64_t ce) {
  AckFrame a;
  a.ranges.push_back({0, 0});
  a.hasEcn = true;
  a.ect0 = ect0;
  a.ect1 = ect1;
  a.ecnce = ce;
  return a;
}

AckFrame NoCounts() {
  AckFrame a;
  a.ranges.push_back({0, 0});
  return a;
}

// A validator that has sent `n` tracked marked packets.
EcnValidator Sent(int n) {
  EcnValidator v;
  for (int i = 0; i < n; i++) v.OnSent(v.Mark(), true);
  return v;
}

}  // namespace

TEST(Ecn, TestingMarksTenPacketsThenWaitsForTheCounts) {
  EcnValidator v;
  EXPECT_EQ(v.Mark(), Ecn::Ect0);
  // ACK-only packets are marked but do not use up the test.
  for (int i = 0; i < 50; i++) v.OnSent(v.Mark(), false);
  EXPECT_EQ(v.GetState(), State::Testing);
  for (int i = 0; i < 10; i++) v.OnSent(v.Mark(), true);
  EXPECT_EQ(v.GetState(), State::Unknown);
  EXPECT_EQ(v.Mark(), Ecn::NotEct);
  // Counts that account for the acknowledged marked packets: capable, marking again.
  EXPECT_FALSE(v.OnAck(Counts(4, 0, 0), 3, true));
  EXPECT_EQ(v.GetState(), State::Capable);
  EXPECT_EQ(v.Mark(), Ecn::Ect0);
}

TEST(Ecn, CountsThatDoNotAddUpEndMarking) {
  struct Case {
    const char* what;
    AckFrame ack;
    std::uint64_t newlyMarked;
    State want;
  } cases[] = {
      {"counts as expected", Counts(5, 0, 0), 5, State::Capable},
      {"CE counts for marked packets", Counts(3, 0, 2), 5, State::Capable},
      {"no counts for marked packets", NoCounts(), 1, State::Failed},
      {"no counts, no marked packet acknowledged", NoCounts(), 0, State::Unknown},
      {"marks cleared on the way", Counts(2, 0, 0), 5, State::Failed},
      {"ECT(1), which we never send", Counts(5, 1, 0), 5, State::Failed},
      {"more than we marked", Counts(11, 0, 0), 5, State::Failed},
  };
  for (const Case& c : cases) {
    EcnValidator v = Sent(10);
    v.OnAck(c.ack, c.newlyMarked, true);
    EXPECT_EQ(v.GetState(), c.want) << c.what;
    if (c.want == State::Failed) {
      EXPECT_EQ(v.Mark(), Ecn::NotEct) << c.what;
    }
  }
}

TEST(Ecn, CountsGoingBackwardsOrOutOfOrderFrames) {
  EcnValidator v = Sent(10);
  ASSERT_FALSE(v.OnAck(Counts(6, 0, 0), 6, true));
  ASSERT_EQ(v.GetState(), State::Capable);
  // An older frame that did not raise the largest acknowledged is not checked.
  EXPECT_FALSE(v.OnAck(Counts(3, 0, 0), 2, false));
  EXPECT_EQ(v.GetState(), State::Capable);
  // A newer frame with a smaller count is.
  for (int i = 0; i < 5; i++) v.OnSent(Ecn::Ect0, true);
  v.OnAck(Counts(5, 0, 0), 1, true);
  EXPECT_EQ(v.GetState(), State::Failed);
  // A failed path stays failed, whatever later frames say.
  EXPECT_FALSE(v.OnAck(Counts(15, 0, 3), 4, true));
  EXPECT_EQ(v.GetState(), State::Failed);
}

TEST(Ecn, CeRiseIsOneCongestionEventPerFrame) {
  EcnValidator v = Sent(10);
  EXPECT_TRUE(v.OnAck(Counts(4, 0, 1), 5, true));
  EXPECT_FALSE(v.OnAck(Counts(6, 0, 1), 2, true)) << "no new CE";
  EXPECT_TRUE(v.OnAck(Counts(6, 0, 4), 3, true)) << "three more CE: still one event";
  EXPECT_FALSE(v.OnAck(Counts(6, 0, 5), 1, false)) << "an out-of-order frame is not a signal";
}

TEST(Ecn, LosingEveryTestPacketEndsMarkingAndANewPathTestsAgain) {
  EcnValidator v = Sent(10);
  for (int i = 0; i < 9; i++) v.OnMarkedLost();
  EXPECT_EQ(v.GetState(), State::Unknown) << "one test packet may still arrive";
  v.OnMarkedLost();
  EXPECT_EQ(v.GetState(), State::Failed);
  v.OnNewPath();
  EXPECT_EQ(v.GetState(), State::Testing);
  EXPECT_EQ(v.Mark(), Ecn::Ect0);
  // The peer's counts grow across paths: the new path is checked against the totals.
  for (int i = 0; i < 10; i++) v.OnSent(v.Mark(), true);
  EXPECT_FALSE(v.OnAck(Counts(12, 0, 0), 2, true));
  EXPECT_EQ(v.GetState(), State::Capable);
}

namespace {

// Sends `size` bytes on one stream from the client to the server; the
// client's ECN state afterwards.
State TransferAndReadEcnState(Pair& p, std::size_t size) {
  std::thread reader([&] {
    QuicError e;
    auto s = p.sc->AcceptStream(In(5000ms), &e);
    if (!s) return;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      QuicError re;
      if (s->Read(buf.data(), buf.size(), &re) == 0 || re) break;
    }
  });
  QuicError e;
  auto s = p.cc->OpenStream(In(5000ms), &e);
  EXPECT_TRUE(s) << e.message;
  if (s) {
    std::vector<std::uint8_t> data(size, 0x3c);
    EXPECT_EQ(s->Write(data.data(), data.size(), &e), size) << e.message;
    s->CloseWrite();
  }
  reader.join();
  // The last acknowledgements may still be on their way.
  for (int i = 0; i < 100 && p.cc->GetStats().ecn != State::Capable && p.cc->GetStats().ecn != State::Failed; i++)
    std::this_thread::sleep_for(10ms);
  return p.cc->GetStats().ecn;
}

}  // namespace

TEST(Ecn, MarksCrossLoopbackSocketsUnlessSwitchedOff) {
  {
    Pair p;
    ASSERT_TRUE(p.Connect());
    EXPECT_EQ(TransferAndReadEcnState(p, 2 << 20), State::Capable);
  }
  // Switched off, the marks never reach the wire: the peer reports no counts
  // and the connection gives ECN up.
  setenv("LK_QUIC_DISABLE_ECN", "1", 1);
  Pair p;
  std::string err;
  p.client = Endpoint::Open("127.0.0.1:0", &err);
  unsetenv("LK_QUIC_DISABLE_ECN");
  ASSERT_TRUE(p.client) << err;
  ASSERT_TRUE(p.Connect());
  EXPECT_EQ(TransferAndReadEcnState(p, 2 << 20), State::Failed);
}
