// The per-connection queue of received datagrams: its limit and drop rule on
// its own, and on a real endpoint whose connection an application thread holds.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "connection_access.h"
#include "loopback.h"
#include "quic/rx_queue.h"

using namespace lk::quic;
using namespace lk::quic::testing;
using namespace std::chrono_literals;

TEST(RxQueue, HoldsUpToItsLimitInOrderAndDropsSegmentedReadsWhole) {
  sockaddr_storage from{};
  Time t{};
  std::size_t inUse0 = PacketBuffersInUse(0), inUse1 = PacketBuffersInUse(1);
  {
    RxQueue q(256);
    std::vector<std::uint8_t> firstBytes;
    for (int i = 0; i < 250; i++) {
      packetBuffer* d = getPacketBuffer();  // the reader's reference
      d->Data()[0] = static_cast<std::uint8_t>(i);
      d->SetLen(1200);
      ASSERT_TRUE(q.Push(d, 0, 1200, from, t, Ecn::Ect0)) << i;
      d->Decrement();  // the reader lets go; the queued packet keeps it
      EXPECT_EQ(d->RefCount(), 1);
    }
    // A run of 7 segments does not fit beside 250: dropped whole; 6 fit,
    // sharing one buffer (here from offset 100 of the read).
    packetBuffer* seg = getLargePacketBuffer(false);
    EXPECT_FALSE(q.PushSegments(seg, 100, 7 * 1000, 1000, from, t, Ecn::NotEct));
    EXPECT_EQ(q.Size(), 250u);
    EXPECT_EQ(seg->RefCount(), 1);
    EXPECT_TRUE(q.PushSegments(seg, 100, 5 * 1000 + 10, 1000, from, t, Ecn::NotEct));
    EXPECT_EQ(q.Size(), 256u);
    EXPECT_EQ(seg->RefCount(), 7);
    seg->Decrement();
    packetBuffer* late = getPacketBuffer();
    EXPECT_FALSE(q.Push(late, 0, 1200, from, t, Ecn::Ect0)) << "the 257th";
    EXPECT_EQ(late->RefCount(), 1) << "a dropped packet holds no reference";
    std::vector<RxQueue::Packet> batch;
    ASSERT_EQ(q.Take(batch), 256u);
    for (int i = 0; i < 250; i++) ASSERT_EQ(batch[i].Data()[0], static_cast<std::uint8_t>(i)) << "in arrival order";
    EXPECT_EQ(batch[250].len, 1000u);
    EXPECT_EQ(batch[250].off, 100u);
    EXPECT_EQ(batch[251].off, 1100u);
    EXPECT_EQ(batch[255].len, 10u) << "the short last segment";
    EXPECT_EQ(batch[0].ecn, Ecn::Ect0);
    for (std::size_t i = 0; i < 256; i++) RxQueue::Done(batch[i]);
    // Emptied by the hand-over; room again. What still waits when the queue
    // goes is put back too.
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_TRUE(q.Push(late, 0, 3, from, t, Ecn::NotEct));
    late->Decrement();
    EXPECT_EQ(q.Size(), 1u);
  }
  EXPECT_EQ(PacketBuffersInUse(0), inUse0);
  EXPECT_EQ(PacketBuffersInUse(1), inUse1);
}

namespace {
struct DropCounter : ConnectionTracer {
  std::atomic<int> drops{0};
  void DroppedPacket(std::size_t, PacketDropReason r) override {
    if (r == PacketDropReason::DosPrevention) drops++;
  }
};
}  // namespace

TEST(RxQueue, ABusyConnectionQueuesUpToTheLimitAndTheReaderDropsAndTracesTheRest) {
  EXPECT_STREQ(PacketDropReasonText(PacketDropReason::DosPrevention), "denial-of-service prevention");
  auto tracer = std::make_shared<DropCounter>();
  Pair p;
  p.serverSettings.receiveQueueLimit = 8;
  p.serverSettings.tracer = [tracer](bool) { return tracer; };
  ASSERT_TRUE(p.Connect());
  const std::size_t kSize = 1 << 20;
  std::thread writer([&] {
    QuicError e;
    auto s = p.cc->OpenStream(In(5000ms), &e);
    if (!s) return;
    std::vector<std::uint8_t> data(kSize);
    for (std::size_t i = 0; i < kSize; i++) data[i] = static_cast<std::uint8_t>(i * 7);
    s->Write(data.data(), data.size(), &e);
    s->CloseWrite();
  });
  {
    // While an application thread holds the server's connection, the
    // endpoint's reader goes on reading: 8 packets wait, the rest are dropped.
    auto held = ConnectionTestAccess::Hold(*p.sc);
    for (int i = 0; i < 300 && tracer->drops == 0; i++) std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(tracer->drops.load(), 0);
  // Dropped packets are lost packets: the stream still arrives whole.
  QuicError e;
  auto s = p.sc->AcceptStream(In(5000ms), &e);
  ASSERT_TRUE(s) << e.message;
  std::vector<std::uint8_t> buf(65536);
  std::size_t got = 0;
  bool same = true;
  for (;;) {
    QuicError re;
    std::size_t n = s->Read(buf.data(), buf.size(), &re);
    for (std::size_t i = 0; i < n; i++) same = same && buf[i] == static_cast<std::uint8_t>((got + i) * 7);
    got += n;
    if (n == 0 || re) break;
  }
  writer.join();
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(same);
  EXPECT_FALSE(p.sc->Err()) << p.sc->Err().message;
}

TEST(RxQueue, AFullQueueWaitsForApplicationThreadsThatHoldTheConnectionBriefly) {
  auto tracer = std::make_shared<DropCounter>();
  Pair p;
  p.serverSettings.receiveQueueLimit = 16;
  p.serverSettings.enableDatagrams = true;
  p.clientSettings.enableDatagrams = true;
  p.serverSettings.tracer = [tracer](bool) { return tracer; };
  ASSERT_TRUE(p.Connect());
  // Application threads take the connection for a few microseconds at a
  // time, over and over (as readers taking one datagram each do), while
  // bursts arrive: the endpoint's reader waits for them rather than drop.
  // The reader waits 20 ms at most; a holder the scheduler preempts while it
  // holds the connection for longer than that makes a drop legitimate, so the
  // longest hold is measured and the count judged only when all were brief.
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> longestHoldUs{0};
  std::thread holder([&] {
    while (!stop) {
      Time start;
      {
        auto held = ConnectionTestAccess::Hold(*p.sc);
        start = Now();
        auto until = start + 30us;
        while (Now() < until) {
        }
      }
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(Now() - start).count();
      if (us > longestHoldUs) longestHoldUs = us;
      std::this_thread::sleep_for(20us);
    }
  });
  std::atomic<int> got{0};
  std::thread reader([&] {
    for (;;) {
      QuicError e;
      p.sc->ReceiveDatagram(In(500ms), &e);
      if (e) return;
      got++;
    }
  });
  std::vector<std::uint8_t> d(1000, 0x5a);
  for (int i = 0; i < 5000; i++) ASSERT_FALSE(p.cc->SendDatagram(d.data(), d.size(), In(1000ms)));
  reader.join();
  stop = true;
  holder.join();
  EXPECT_GT(got.load(), 0);
  if (longestHoldUs > 10000) GTEST_SKIP() << "a hold lasted " << longestHoldUs << " us: the machine is too loaded to judge";
  EXPECT_EQ(tracer->drops.load(), 0) << "received " << got.load() << " of 5000";
}
