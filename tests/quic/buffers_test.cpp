// Stream reassembly, send-side retransmission bookkeeping and the engine's own
// acknowledgement rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/default_recovery.h"
#include "quic/stream_buffers.h"

using namespace lk::quic;

namespace {
const std::uint8_t* B(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
std::string ReadOut(RecvBuffer& r) {
  std::string out(1 << 16, '\0');
  out.resize(r.Read(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}
std::string ReadAllOut(RecvBuffer& r) {
  std::string got;
  while (r.Readable()) got += ReadOut(r);
  return got;
}
}  // namespace

TEST(RecvBuffer, ReassemblesOutOfOrderAndAcceptsDuplicates) {
  RecvBuffer r;
  r.Push(6, B("world"), 5);
  EXPECT_EQ(r.Readable(), 0u);
  r.Push(0, B("hello "), 6);
  r.Push(2, B("llo w"), 5);  // overlaps both
  EXPECT_EQ(ReadOut(r), "hello world");
  r.Push(0, B("hello"), 5);  // entirely read already
  EXPECT_EQ(r.Readable(), 0u);
  // Across a chunk boundary.
  std::string big(ChunkedBuffer::kChunk + 100, 'z');
  r.Push(11, B(big), big.size());
  std::string got;
  while (r.Readable()) got += ReadOut(r);
  EXPECT_EQ(got, big);
}

// Everything read up to a chunk boundary frees every chunk; data that then
// arrives out of order, later data first, must still land.
TEST(RecvBuffer, OutOfOrderAfterAllChunksWereFreed) {
  RecvBuffer r;
  const std::size_t k = ChunkedBuffer::kChunk;
  std::string first(k, 'a'), later(100, 'c'), gap(2 * k, 'b');
  r.Push(0, B(first), first.size());
  EXPECT_EQ(ReadAllOut(r), first);
  r.Push(3 * k, B(later), later.size());  // ahead of a gap
  r.Push(k, B(gap), gap.size());          // the gap, below the later piece
  EXPECT_EQ(ReadAllOut(r), gap + later);
}

// A FIN alone (no data) ahead of everything received must not disturb reassembly.
TEST(RecvBuffer, EmptyPieceAheadOfTheData) {
  RecvBuffer r;
  EXPECT_EQ(r.Push(100, B(""), 0), RecvBuffer::PushResult::Ok);
  EXPECT_EQ(ReadAllOut(r), "");
  r.Push(0, B("ab"), 2);
  EXPECT_EQ(r.Push(50, B(""), 0), RecvBuffer::PushResult::Ok);
  EXPECT_EQ(ReadAllOut(r), "ab");
}

TEST(RecvBuffer, GapLimit) {
  RecvBuffer r;
  // Pieces at 1, 3, 5, ...: n pieces leave n + 1 gaps (the last one open-ended).
  std::size_t i = 0;
  for (; i + 1 < RecvBuffer::kMaxGaps; i++) ASSERT_EQ(r.Push(2 * i + 1, B("x"), 1), RecvBuffer::PushResult::Ok) << i;
  EXPECT_EQ(r.Push(2 * i + 1, B("x"), 1), RecvBuffer::PushResult::TooManyGaps);
  // Filling a gap is still fine, and so is a repeat.
  EXPECT_EQ(r.Push(0, B("x"), 1), RecvBuffer::PushResult::Ok);
  EXPECT_EQ(r.Push(1, B("x"), 1), RecvBuffer::PushResult::Ok);
}

// Pieces given with their packet buffer are kept by reference (small or
// overlapping ones are copied); mixed with copied pieces and arriving out of
// order they read back intact, and each buffer goes back to its pool once
// everything in it is read, or when the unread buffer is dropped.
TEST(RecvBuffer, KeepsLargePiecesByReferenceToTheirPacketBuffer) {
  std::string stream(6000, '\0');
  for (std::size_t i = 0; i < stream.size(); i++) stream[i] = static_cast<char>('a' + i % 23);
  const std::size_t before = PacketBuffersInUse(1);
  packetBuffer* pkt = getLargePacketBuffer(false);  // one coalesced read holding every piece
  std::memcpy(pkt->Data(), stream.data(), stream.size());
  struct Piece {
    std::size_t off, len;
    bool byRef;  // expected to be kept by reference
  };
  const Piece order[] = {
      {1000, 1000, true},   // ahead of a gap
      {3000, 100, false},   // small: copied
      {0, 1000, true},
      {1500, 1000, false},  // overlaps what came: copied
      {3100, 2900, true},
      {2500, 500, true},    // fills the last gap
      {4000, 500, false},   // duplicate: nothing kept
  };
  for (bool readAll : {true, false}) {
    auto r = std::make_unique<RecvBuffer>();
    std::size_t refs = 0;
    for (const Piece& p : order) {
      ASSERT_EQ(r->Push(p.off, pkt->Data() + p.off, p.len, pkt), RecvBuffer::PushResult::Ok);
      refs += p.byRef;
      EXPECT_EQ(r->PiecesByReference(), refs) << p.off;
      EXPECT_EQ(pkt->RefCount(), static_cast<int>(1 + refs)) << p.off;
    }
    if (readAll) {
      // Read in odd sizes, so that reads end inside pieces.
      std::string got;
      std::uint8_t buf[777];
      while (std::size_t k = r->Read(buf, sizeof buf)) got.append(reinterpret_cast<char*>(buf), k);
      EXPECT_EQ(got, stream);
      EXPECT_EQ(r->PiecesByReference(), 0u);
    }
    r.reset();
    EXPECT_EQ(pkt->RefCount(), 1) << "read " << readAll;
  }
  pkt->Unref();
  EXPECT_EQ(PacketBuffersInUse(1), before);
}

// A datagram's queue reference is offered to the piece kept of it: kept pieces
// take it over, copied and duplicate ones leave it with the caller, and every
// reference is let go exactly once in the end.
TEST(RecvBuffer, KeptPieceTakesOverTheOfferedReference) {
  const std::size_t before = PacketBuffersInUse(1);
  packetBuffer* pkt = getLargePacketBuffer(false);  // the read's own reference
  std::string stream(4000, '\0');
  for (std::size_t i = 0; i < stream.size(); i++) stream[i] = static_cast<char>('A' + i % 19);
  std::memcpy(pkt->Data(), stream.data(), stream.size());
  struct Case {
    std::size_t off, len;
    bool taken;  // the offered reference stays with the piece
  };
  const Case cases[] = {{1000, 1000, true}, {0, 1000, true}, {2000, 60, false}, {500, 1000, false}, {2060, 1940, true}};
  RecvBuffer r;
  int kept = 0;
  for (const Case& c : cases) {
    pkt->Split();  // the queue's reference for this datagram
    bool offered = true;
    ASSERT_EQ(r.Push(c.off, pkt->Data() + c.off, c.len, pkt, &offered), RecvBuffer::PushResult::Ok);
    EXPECT_EQ(offered, !c.taken) << c.off;
    if (offered) pkt->Unref();
    kept += c.taken;
    EXPECT_EQ(pkt->RefCount(), 1 + kept) << c.off;
  }
  // A second piece of one datagram (coalesced packets) takes a reference of its own.
  packetBuffer* other = getLargePacketBuffer(false);
  std::string tail(500, 'z');
  std::memcpy(other->Data(), tail.data(), tail.size());
  bool offered = false;
  ASSERT_EQ(r.Push(4000, other->Data(), tail.size(), other, &offered), RecvBuffer::PushResult::Ok);
  EXPECT_EQ(other->RefCount(), 2);
  other->Unref();
  EXPECT_EQ(ReadAllOut(r), stream + tail);
  EXPECT_EQ(pkt->RefCount(), 1);
  pkt->Unref();
  EXPECT_EQ(PacketBuffersInUse(1), before);
}

// What peers send can pin only a bounded number of pooled buffers: once the
// pool has that many out, pieces are copied (and still read back intact).
TEST(RecvBuffer, CopiesOnceTooManyBuffersAreOut) {
  std::vector<packetBuffer*> held;
  while (MayKeepByReference(1)) held.push_back(getLargePacketBuffer(false));
  ASSERT_LE(held.size(), 1024u);
  packetBuffer* pkt = getLargePacketBuffer(false);
  std::string piece(1000, 'q');
  std::memcpy(pkt->Data(), piece.data(), piece.size());
  {
    RecvBuffer r;
    ASSERT_EQ(r.Push(0, pkt->Data(), piece.size(), pkt), RecvBuffer::PushResult::Ok);
    EXPECT_EQ(r.PiecesByReference(), 0u);
    EXPECT_EQ(pkt->RefCount(), 1);
    pkt->Unref();  // the datagram's buffer goes; the copy stays
    EXPECT_EQ(ReadAllOut(r), piece);
  }
  for (packetBuffer* b : held) b->Unref();
  EXPECT_TRUE(MayKeepByReference(1));
}

TEST(SendBuffer, LostRangesGoFirstAndAckedPartsAreNotResent) {
  SendBuffer s;
  std::string data(3000, 'a');
  s.Append(B(data), data.size());
  s.QueueFin();
  std::uint64_t off;
  std::size_t len;
  bool fin, isNew;
  ASSERT_TRUE(s.Next(1000, ~0ull, off, len, fin, isNew));
  EXPECT_EQ(off, 0u);
  ASSERT_TRUE(s.Next(1000, ~0ull, off, len, fin, isNew));
  ASSERT_TRUE(s.Next(1000, ~0ull, off, len, fin, isNew));
  EXPECT_EQ(off, 2000u);
  EXPECT_TRUE(fin);
  // [0,1000) lost, but [500,700) was acknowledged by a later retransmission.
  s.OnAcked(500, 200, false);
  s.OnLost(0, 1000, false);
  ASSERT_TRUE(s.Next(1000, ~0ull, off, len, fin, isNew));
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(len, 500u);
  EXPECT_FALSE(isNew);
  ASSERT_TRUE(s.Next(1000, ~0ull, off, len, fin, isNew));
  EXPECT_EQ(off, 700u);
  EXPECT_EQ(len, 300u);
  s.OnAcked(0, 3000, true);
  EXPECT_TRUE(s.AllAcked());
  EXPECT_FALSE(s.HasPending(~0ull));
}

TEST(SendBuffer, FlowControlLimitsNewData) {
  SendBuffer s;
  std::string data(100, 'b');
  s.Append(B(data), data.size());
  std::uint64_t off;
  std::size_t len;
  bool fin, isNew;
  ASSERT_TRUE(s.Next(1000, 40, off, len, fin, isNew));
  EXPECT_EQ(len, 40u);
  EXPECT_FALSE(s.Next(1000, 40, off, len, fin, isNew));
  EXPECT_TRUE(s.HasPending(41));
}

TEST(DefaultAckTracker, RulesOfRfc9000) {
  auto t0 = std::chrono::steady_clock::now();
  auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  auto tr = NewDefaultAckTracker(2, std::chrono::milliseconds(25), false);
  ASSERT_TRUE(tr->ReceivedPacket(0, Ecn::NotEct, ms(0), true));
  ASSERT_NE(tr->GetAckFrame(ms(0), true), nullptr);  // the first packet at once
  tr->ReceivedPacket(1, Ecn::NotEct, ms(1), true);
  EXPECT_EQ(tr->GetAckFrame(ms(1), true), nullptr);
  EXPECT_EQ(tr->GetAlarmTimeout(), ms(26));
  tr->ReceivedPacket(2, Ecn::NotEct, ms(2), true);  // the second one since the last ACK
  const AckFrame* f = tr->GetAckFrame(ms(2), true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ranges.size(), 1u);
  EXPECT_EQ(f->LargestAcked(), 2);
  EXPECT_FALSE(tr->ReceivedPacket(2, Ecn::NotEct, ms(3), true));  // duplicate
  tr->ReceivedPacket(5, Ecn::NotEct, ms(4), true);                // a gap: at once
  f = tr->GetAckFrame(ms(4), true);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->ranges.size(), 2u);
  EXPECT_EQ(f->ranges[0].smallest, 5);
  EXPECT_EQ(f->ranges[1].largest, 2);
  tr->ReceivedPacket(6, Ecn::NotEct, ms(5), false);  // not ack-eliciting: nothing due
  EXPECT_EQ(tr->GetAckFrame(ms(100), true), nullptr);
  tr->ReceivedPacket(4, Ecn::NotEct, ms(6), true);  // fills part of the gap, out of order: at once
  f = tr->GetAckFrame(ms(6), true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ranges[0].smallest, 4);
  EXPECT_EQ(f->ranges[0].largest, 6);
}
