// Pooled packet buffers: reference counting, pool reuse and the checks that
// stop the process on bookkeeping faults; receive offload on the socket.
#include <gtest/gtest.h>

#include <netinet/udp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "loopback.h"
#include "quic/packet_buffer.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

using namespace lk::quic;
using namespace lk::quic::testing;
using namespace std::chrono_literals;

TEST(PacketBuffer, PoolsHandOutEmptyBuffersAndTakeThemBack) {
  struct Case {
    std::uint8_t kind;
    std::size_t cap;
  } cases[] = {{0, 1452}, {1, 65536}, {2, 65536}};
  for (const Case& c : cases) {
    std::size_t before = PacketBuffersInUse(c.kind);
    packetBuffer* b = getPacketBufferOfKind(c.kind);
    EXPECT_EQ(b->PoolKind(), c.kind);
    EXPECT_EQ(b->Cap(), c.cap);
    EXPECT_EQ(b->Len(), 0u);
    EXPECT_EQ(b->RefCount(), 1);
    EXPECT_EQ(PacketBuffersInUse(c.kind), before + 1);
    b->SetLen(100);
    b->Release();
    EXPECT_EQ(PacketBuffersInUse(c.kind), before);
    // The same buffer comes back, emptied and with one reference.
    packetBuffer* again = getPacketBufferOfKind(c.kind);
    EXPECT_EQ(again, b);
    EXPECT_EQ(again->Len(), 0u);
    EXPECT_EQ(again->RefCount(), 1);
    again->Release();
  }
  packetBuffer* tunnel = getLargePacketBuffer(true);  // connections with the tunnel tuning
  EXPECT_EQ(tunnel->PoolKind(), 2);
  tunnel->Release();
}

// Batch buffers come from shared blocks of memory: many held at once (more
// than one block's worth) must not overlap, so each keeps what was written
// across its whole capacity.
TEST(PacketBuffer, BatchBuffersHeldAtOnceDoNotOverlap) {
  for (std::uint8_t kind : {1, 2}) {
    std::vector<packetBuffer*> held;
    for (int i = 0; i < 100; i++) {
      held.push_back(getPacketBufferOfKind(kind));
      std::memset(held.back()->Data(), i, held.back()->Cap());
    }
    for (int i = 0; i < 100; i++) {
      const std::uint8_t* d = held[i]->Data();
      std::size_t cap = held[i]->Cap();
      EXPECT_TRUE(d[0] == i && d[cap - 1] == i && std::memcmp(d, d + 1, cap - 1) == 0) << "buffer " << i;
    }
    for (packetBuffer* b : held) b->Release();
  }
}

TEST(PacketBuffer, SharedBufferGoesBackWhenTheLastUserLetsGo) {
  std::size_t before = PacketBuffersInUse(1);
  packetBuffer* b = getLargePacketBuffer(false);
  b->Split();  // two coalesced packets use it
  b->Decrement();
  b->MaybeRelease();
  EXPECT_EQ(PacketBuffersInUse(1), before + 1);  // one user left
  b->Decrement();
  b->MaybeRelease();
  EXPECT_EQ(PacketBuffersInUse(1), before);
  // The segments of one read let go together.
  b = getLargePacketBuffer(false);
  b->Split();
  b->Split();
  b->Unref(2);
  EXPECT_EQ(PacketBuffersInUse(1), before + 1);
  b->Unref(1);
  EXPECT_EQ(PacketBuffersInUse(1), before);
}

// Received data keeps its buffer referenced from reader threads while the
// socket's loop drops its own references: the count must survive concurrent
// drops, and the buffer go back exactly once.
TEST(PacketBuffer, ReferencesDroppedOnSeveralThreadsPutTheBufferBackOnce) {
  const std::size_t before = PacketBuffersInUse(1);
  constexpr int kThreads = 4, kRefs = 20000;
  for (int round = 0; round < 20; round++) {
    packetBuffer* b = getLargePacketBuffer(false);
    for (int i = 1; i < kThreads * kRefs; i++) b->Split();
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&] {
        while (!go) {
        }
        for (int i = 0; i < kRefs; i++) b->Unref();
      });
    go = true;
    for (auto& t : ts) t.join();
    ASSERT_EQ(PacketBuffersInUse(1), before) << "round " << round;
  }
}

TEST(PacketBufferDeathTest, BookkeepingFaultsStopTheProcess) {
  EXPECT_DEATH(
      {
        packetBuffer* b = getPacketBuffer();
        b->Release();
        b->Release();  // released twice
      },
      "negative packetBuffer refCount");
  EXPECT_DEATH(
      {
        packetBuffer* b = getPacketBuffer();
        b->Split();
        b->Unref(3);  // more references than it has
      },
      "negative packetBuffer refCount");
  EXPECT_DEATH(
      {
        packetBuffer* b = getPacketBuffer();
        b->Split();
        b->Release();  // still used by another packet
      },
      "packetBuffer refCount not zero");
  EXPECT_DEATH(putPacketBuffer(PacketBufferTestAccess::Make(1452, 1)),
               "putPacketBuffer called with packet of wrong size!");
  EXPECT_DEATH(putPacketBuffer(PacketBufferTestAccess::Make(65536, 0)),
               "putPacketBuffer called with packet of wrong size!");
  EXPECT_DEATH(putPacketBuffer(PacketBufferTestAccess::Make(1452, 3)),
               "putPacketBuffer called with unknown buffer pool!");
}

namespace {

// Reads as the kernel returns them, noting the largest number of datagrams
// that one read carried.
SocketOps CountingReads(std::shared_ptr<std::atomic<std::size_t>> maxSegments, bool refuseGro) {
  SocketOps ops;
  auto realRecv = ops.recvmmsg;
  ops.recvmmsg = [realRecv, maxSegments](int fd, mmsghdr* v, unsigned n, int f) {
    int got = realRecv(fd, v, n, f);
    for (int i = 0; i < got; i++) {
      msghdr& m = v[i].msg_hdr;
      std::size_t segs = 1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
        int size;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segs = (v[i].msg_len + size - 1) / size;
      }
      if (segs > maxSegments->load()) *maxSegments = segs;
    }
    return got;
  };
  if (refuseGro) {
    auto realSet = ops.setsockopt;
    ops.setsockopt = [realSet](int fd, int level, int opt, const void* val, socklen_t len) {
      if (level == SOL_UDP && opt == UDP_GRO) {
        errno = ENOPROTOOPT;
        return -1;
      }
      return realSet(fd, level, opt, val, len);
    };
  }
  return ops;
}

// Sends n bytes from the client to the server on one stream; "" when they
// arrived intact.
std::string Upload(Pair& p, std::size_t n) {
  QuicError e;
  auto s = p.cc->OpenStream(In(2000ms), &e);
  if (!s) return "open: " + e.message;
  std::vector<std::uint8_t> data(n);
  for (std::size_t i = 0; i < n; i++) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::thread w([&] {
    QuicError we;
    s->Write(data.data(), data.size(), &we);
    s->CloseWrite();
  });
  auto ss = p.sc->AcceptStream(In(5000ms), &e);
  std::vector<std::uint8_t> got;
  if (ss) {
    ss->SetReadDeadline(In(20000ms));
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      QuicError re;
      std::size_t k = ss->Read(buf.data(), buf.size(), &re);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
      if (re) break;
    }
  }
  w.join();
  if (!ss) return "accept: " + e.message;
  return got == data ? "" : "got " + std::to_string(got.size()) + " bytes, not the ones sent";
}

}  // namespace

// With receive offload a read carries many segments of one sender's batch,
// each handled as its own datagram; where the kernel refuses the option,
// every read is one datagram. Either way the data arrives intact and every
// buffer goes back to its pool.
TEST(SocketReceiveOffload, CoalescedReadsAreSplitAndRefusalFallsBack) {
  std::size_t inUse[3];
  for (std::uint8_t k = 0; k < 3; k++) inUse[k] = PacketBuffersInUse(k);
  for (bool refuse : {false, true}) {
    auto maxSegments = std::make_shared<std::atomic<std::size_t>>(0);
    {
      Pair p;
      std::string err;
      p.server = Endpoint::Open("127.0.0.1:0", &err, CountingReads(maxSegments, refuse));
      ASSERT_TRUE(p.server) << err;
      p.server->Listen(p.serverSettings);
      ASSERT_TRUE(p.Connect());
      EXPECT_EQ(Upload(p, 8 << 20), "") << (refuse ? "refused" : "offload");
    }
    if (refuse) {
      EXPECT_EQ(maxSegments->load(), 1u);
    } else {
      int on = 1;
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      bool kernelHasGro = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
      close(fd);
      if (kernelHasGro) {
        EXPECT_GT(maxSegments->load(), 1u);
      }
    }
  }
  for (std::uint8_t k = 0; k < 3; k++) EXPECT_EQ(PacketBuffersInUse(k), inUse[k]) << "pool " << int(k);
}
