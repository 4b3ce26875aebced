// Bursts through a forward's UDP socket and queues: several datagrams per
// system call and per wake-up, in order, with the same limits as one at a time.
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "talvocore/forward/loopback_socket.h"
#include "talvocore/forward/tasks.h"

namespace lk::forward::test {
namespace {

using namespace std::chrono_literals;

TEST(UdpBatch, ReadsABurstWithSourcesAndMarksWhatDidNotFit) {
  auto l = *UdpSocket::listen("127.0.0.1:0");
  std::string addr = "127.0.0.1:" + std::to_string(l->port());
  auto one = *UdpSocket::dial(addr), two = *UdpSocket::dial(addr);
  ASSERT_TRUE(one->send("a1", 2).ok());
  ASSERT_TRUE(two->send("b1", 2).ok());
  std::string big(100, 'x');
  ASSERT_TRUE(one->send(big.data(), big.size()).ok());
  ASSERT_TRUE(one->send("a3", 2).ok());

  constexpr std::size_t kSlot = 64, kCount = 8;
  std::vector<char> buf(kSlot * kCount);
  std::size_t lens[kCount];
  SockAddr from[kCount];
  std::vector<std::string> got, sources;
  while (got.size() < 4) {
    auto n = l->recvBatch(buf.data(), kSlot, kCount, lens, from, 2s);
    ASSERT_TRUE(n.ok()) << n.error().message();
    for (std::size_t i = 0; i < *n; i++) {
      got.push_back(lens[i] > kSlot ? "too large" : std::string(buf.data() + i * kSlot, lens[i]));
      sources.push_back(from[i].text());
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "b1", "too large", "a3"}));
  std::string oneAddr = "127.0.0.1:" + std::to_string(one->port());
  std::string twoAddr = "127.0.0.1:" + std::to_string(two->port());
  EXPECT_EQ(sources, (std::vector<std::string>{oneAddr, twoAddr, oneAddr, oneAddr}));

  // Nothing waiting: the time limit, then a wake, end the wait.
  auto t = l->recvBatch(buf.data(), kSlot, kCount, lens, from, 50ms);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(errIOTimeout()));
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    l->wake();
  });
  auto w = l->recvBatch(buf.data(), kSlot, kCount, lens, from, std::nullopt);
  waker.join();
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(errNetClosed()));
}

TEST(UdpBatch, SendsABurstInOrderToAnAddressOrThePeer) {
  auto l = *UdpSocket::listen("127.0.0.1:0");
  std::string addr = "127.0.0.1:" + std::to_string(l->port());
  auto target = *parseSockAddr(addr);
  auto from = *UdpSocket::listen("127.0.0.1:0");
  auto dialed = *UdpSocket::dial(addr);
  std::vector<std::string> packets;
  for (int i = 0; i < 150; i++) packets.push_back("packet " + std::to_string(i));  // more than one call takes
  std::vector<std::string_view> views(packets.begin(), packets.end());
  for (UdpSocket* s : {from.get(), dialed.get()}) {
    auto n = s->sendBatch(views.data(), views.size(), s == from.get() ? &target : nullptr);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, packets.size());
    char buf[64];
    for (const std::string& p : packets) {
      auto r = l->recv(buf, sizeof buf, 2s);
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(std::string(buf, *r), p);
    }
  }
  // Nothing to send is no error.
  EXPECT_EQ(*dialed->sendBatch(views.data(), 0, nullptr), 0u);
}

TEST(UdpBatch, QueuePopsAWholeBurstUpToItsLimitAndKeepsTheDropRule) {
  PacketQueue q(4);
  for (int i = 0; i < 6; i++) EXPECT_EQ(q.offer("p" + std::to_string(i)), i < 4) << "full at 4";
  auto ctx = Context::withCancel(Context::background());
  std::vector<Bytes> out{"earlier"};
  ASSERT_TRUE(q.popBatch(*ctx, out, 3));
  EXPECT_EQ(out, (std::vector<Bytes>{"earlier", "p0", "p1", "p2"})) << "appended in order, at most 3";
  out.clear();
  ASSERT_TRUE(q.popBatch(*ctx, out, 100));
  EXPECT_EQ(out, (std::vector<Bytes>{"p3"}));

  // An empty queue waits for the next offer, then for the context's end.
  std::thread producer([&] {
    std::this_thread::sleep_for(30ms);
    q.offer("late");
  });
  out.clear();
  ASSERT_TRUE(q.popBatch(*ctx, out, 100));
  producer.join();
  EXPECT_EQ(out, (std::vector<Bytes>{"late"}));
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx->cancel();
    q.wake();
  });
  out.clear();
  EXPECT_FALSE(q.popBatch(*ctx, out, 100));
  canceller.join();
  EXPECT_TRUE(out.empty());
  // Closed: what waits is still handed out, then nothing.
  auto live = Context::withCancel(Context::background());
  q.offer("last");
  q.close();
  EXPECT_TRUE(q.popBatch(*live, out, 100));
  EXPECT_EQ(out, (std::vector<Bytes>{"last"}));
  EXPECT_FALSE(q.popBatch(*live, out, 100));
}

TEST(UdpBatch, ARunOfferedAtOnceKeepsTheDropRuleAndWakesTheConsumer) {
  PacketQueue q(4);
  ASSERT_TRUE(q.offer("a"));
  std::vector<Bytes> run{"r0", "r1", "r2", "r3", "r4"};
  EXPECT_EQ(q.offerRun(run.data(), run.size()), 3u) << "those beyond the capacity are dropped";
  auto ctx = Context::withCancel(Context::background());
  std::vector<Bytes> out;
  ASSERT_TRUE(q.popBatch(*ctx, out, 100));
  EXPECT_EQ(out, (std::vector<Bytes>{"a", "r0", "r1", "r2"}));

  // A consumer waiting on the empty queue gets the whole run in one wake-up.
  std::vector<Bytes> late{"l0", "l1"};
  std::thread producer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(q.offerRun(late.data(), late.size()), 2u);
  });
  out.clear();
  ASSERT_TRUE(q.popBatch(*ctx, out, 100));
  producer.join();
  EXPECT_EQ(out, (std::vector<Bytes>{"l0", "l1"}));
  q.close();
  std::vector<Bytes> closed{"c"};
  EXPECT_EQ(q.offerRun(closed.data(), closed.size()), 0u);
}

TEST(UdpBatch, ADirectOutputSendsOnlyWhenNothingIsQueuedOrInHand) {
  PacketQueue q(8);
  std::vector<Bytes> sent;
  std::size_t room = 100;  // how many the output takes
  q.setDirect([&](Bytes* run, std::size_t n) {
    std::size_t k = std::min(n, room);
    for (std::size_t i = 0; i < k; i++) sent.push_back(run[i]);
    return k;
  });
  auto ctx = Context::withCancel(Context::background());
  std::vector<Bytes> out;

  // Empty, nothing popped: the run goes out on the offering thread.
  std::vector<Bytes> a{"a0", "a1"};
  EXPECT_EQ(q.offerRun(a.data(), a.size()), 2u);
  EXPECT_EQ(sent, (std::vector<Bytes>{"a0", "a1"}));
  EXPECT_EQ(q.size(), 0u);

  // What the output does not take is queued behind, in order, and later runs
  // queue behind it instead of overtaking.
  room = 1;
  std::vector<Bytes> b{"b0", "b1", "b2"}, c{"c0"};
  EXPECT_EQ(q.offerRun(b.data(), b.size()), 3u);
  EXPECT_EQ(q.offerRun(c.data(), c.size()), 1u);
  EXPECT_EQ(sent.back(), "b0");
  room = 100;
  ASSERT_TRUE(q.popBatch(*ctx, out, 100));
  EXPECT_EQ(out, (std::vector<Bytes>{"b1", "b2", "c0"}));

  // While the consumer still sends its popped burst, runs are queued; once it
  // comes back for more, the output is used again.
  std::vector<Bytes> d{"d0"}, e{"e0"};
  EXPECT_EQ(q.offerRun(d.data(), d.size()), 1u);
  EXPECT_EQ(q.size(), 1u);
  out.clear();
  ASSERT_TRUE(q.popBatch(*ctx, out, 100));
  EXPECT_EQ(out, (std::vector<Bytes>{"d0"}));
  ctx->cancel();
  std::vector<Bytes> more;
  EXPECT_FALSE(q.popBatch(*ctx, more, 100)) << "nothing is queued for it";
  EXPECT_EQ(q.offerRun(e.data(), e.size()), 1u);
  EXPECT_EQ(sent.back(), "e0");
  EXPECT_EQ(q.size(), 0u);

  // Removed: runs are queued (and dropped when full) as without it.
  q.clearDirect();
  std::vector<Bytes> f(10, "f");
  EXPECT_EQ(q.offerRun(f.data(), f.size()), 8u);
}

TEST(UdpBatch, RemovingTheDirectOutputWaitsForARunInProgress) {
  PacketQueue q(8);
  std::atomic<bool> inside{false}, finished{false};
  q.setDirect([&](Bytes*, std::size_t n) {
    inside = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
    return n;
  });
  std::thread producer([&] {
    std::vector<Bytes> run{"x"};
    q.offerRun(run.data(), run.size());
  });
  while (!inside) std::this_thread::yield();
  q.clearDirect();
  EXPECT_TRUE(finished) << "the output's state may go once clearDirect returns";
  producer.join();
}

}  // namespace
}  // namespace lk::forward::test
