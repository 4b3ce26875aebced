#include "quic/packet_buffer.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace lk::quic {

namespace {

[[noreturn]] void Stop(const char* why) {
  std::fputs(why, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

// One free list per kind. Buffers are made on demand (batch buffers a block
// at a time, below) and never freed: the pools live for the process and
// settle at the largest number ever in use.
struct Pool {
  std::mutex mu;
  std::vector<packetBuffer*> free;
  std::atomic<std::size_t> inUse{0};  // changed under mu, read without it
};

// Never destroyed: buffers may go back from other static objects at exit.
Pool& PoolOf(std::uint8_t kind) {
  static Pool* pools = new Pool[3];
  return pools[kind];
}

std::size_t CapOf(std::uint8_t kind) { return kind == 0 ? kPacketBufferSize : kLargePacketBufferSize; }

// Batch buffers are carved from 2 MiB blocks that the kernel may back with
// one huge page each: a block costs one page fault instead of 512, and the
// receive path, which reads into fresh buffers until the pool has grown,
// spent a tenth of its time in page faults on virtual machines where each
// costs tens of microseconds. Where huge pages are off the block is ordinary
// memory. Blocks live as long as the pool.
constexpr std::size_t kBlockSize = 2 << 20;

// A new block, aligned to its size as a huge page must be; null when the
// memory could not be had.
std::uint8_t* NewBlock() {
  void* m = mmap(nullptr, 2 * kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  auto at = reinterpret_cast<std::uintptr_t>(m);
  std::uintptr_t block = (at + kBlockSize - 1) & ~(kBlockSize - 1);
  // What lies outside the block goes back.
  if (block > at) munmap(m, block - at);
  munmap(reinterpret_cast<void*>(block + kBlockSize), at + kBlockSize - block);
  auto* data = reinterpret_cast<std::uint8_t*>(block);
  madvise(data, kBlockSize, MADV_HUGEPAGE);
  return data;
}

}  // namespace

void packetBuffer::SetLen(std::size_t n) { len_ = n <= cap_ ? n : cap_; }

void packetBuffer::Decrement() {
  if (refCount_.fetch_sub(1, std::memory_order_acq_rel) <= 0) Stop("negative packetBuffer refCount");
}

void packetBuffer::Unref(int n) {
  int before = refCount_.fetch_sub(n, std::memory_order_acq_rel);
  if (before < n) Stop("negative packetBuffer refCount");
  if (before == n) putPacketBuffer(this);
}

void packetBuffer::MaybeRelease() {
  if (RefCount() == 0) putPacketBuffer(this);
}

void packetBuffer::Release() {
  Decrement();
  if (RefCount() != 0) Stop("packetBuffer refCount not zero");
  putPacketBuffer(this);
}

packetBuffer* getPacketBufferOfKind(std::uint8_t kind) {
  if (kind > 2) Stop("putPacketBuffer called with unknown buffer pool!");
  Pool& p = PoolOf(kind);
  packetBuffer* b = nullptr;
  {
    std::lock_guard<std::mutex> l(p.mu);
    p.inUse++;
    if (p.free.empty() && kind != 0) {
      if (std::uint8_t* block = NewBlock()) {
        std::size_t cap = CapOf(kind);
        for (std::size_t off = 0; off + cap <= kBlockSize; off += cap)
          p.free.push_back(new packetBuffer(block + off, cap, kind));
      }
    }
    if (!p.free.empty()) {
      b = p.free.back();
      p.free.pop_back();
    }
  }
  if (!b) {
    std::size_t cap = CapOf(kind);
    b = new packetBuffer(new std::uint8_t[cap], cap, kind);
  }
  b->refCount_.store(1, std::memory_order_relaxed);
  b->len_ = 0;
  return b;
}

packetBuffer* getPacketBuffer() { return getPacketBufferOfKind(0); }
packetBuffer* getLargePacketBuffer(bool tunnel) { return getPacketBufferOfKind(tunnel ? 2 : 1); }

void putPacketBuffer(packetBuffer* b) {
  if (b->poolKind_ > 2) Stop("putPacketBuffer called with unknown buffer pool!");
  if (b->cap_ != CapOf(b->poolKind_)) Stop("putPacketBuffer called with packet of wrong size!");
  Pool& p = PoolOf(b->poolKind_);
  std::lock_guard<std::mutex> l(p.mu);
  p.inUse--;
  p.free.push_back(b);
}

std::size_t PacketBuffersInUse(std::uint8_t kind) {
  return PoolOf(kind).inUse.load(std::memory_order_relaxed);
}

}  // namespace lk::quic
