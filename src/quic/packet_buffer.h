#pragma once
// Pooled, reference-counted packet buffers: every datagram read from or
// written to a UDP socket lives in one, so that the send and receive paths
// allocate nothing once the pools have grown to their working size.
//
// Three pools by capacity: kind 0 holds one datagram (1452 bytes, our
// max_udp_payload_size), kinds 1 and 2 hold a segmentation-offload batch or a
// coalesced read (65536 bytes; kind 2 for connections with the tunnel
// tuning). A buffer taken from a pool has one reference; several packets that
// share it (QUIC packets coalesced in one datagram, segments of one read) take
// one each with Split, and the last to let go puts it back.
//
// Threading: the pools may be used from any thread at once. The reference
// count is atomic: received stream data is kept by reference to the buffer it
// arrived in, so the last reference may go on a reader's thread while the
// socket's loop holds others. Whoever drops a reference that others may share
// uses Unref, which puts the buffer back exactly once; Decrement and
// MaybeRelease as two steps are for a buffer that one thread alone holds.
// Misuse of the count or of a pool is a programming error that stops the
// process with a message on standard error.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lk::quic {

constexpr std::size_t kPacketBufferSize = 1452;
constexpr std::size_t kLargePacketBufferSize = 65536;

class packetBuffer {
 public:
  std::uint8_t* Data() { return data_; }
  const std::uint8_t* Data() const { return data_; }
  std::size_t Len() const { return len_; }
  std::size_t Cap() const { return cap_; }
  void SetLen(std::size_t n);
  std::uint8_t PoolKind() const { return poolKind_; }
  int RefCount() const { return refCount_.load(std::memory_order_acquire); }

  // n more packets use the buffer.
  void Split(int n = 1) { refCount_.fetch_add(n, std::memory_order_relaxed); }
  // One packet is done with it; below zero stops the process.
  void Decrement();
  // Drops n references, and back to the pool when they were the last (any
  // thread; the pool gets the buffer once).
  void Unref(int n = 1);
  // Back to the pool when nobody uses it any more.
  void MaybeRelease();
  // Decrement; the count must then be exactly zero, and the buffer goes back.
  void Release();

 private:
  friend packetBuffer* getPacketBufferOfKind(std::uint8_t kind);
  friend void putPacketBuffer(packetBuffer* b);
  friend struct PacketBufferTestAccess;
  packetBuffer(std::uint8_t* data, std::size_t cap, std::uint8_t kind) : data_(data), cap_(cap), poolKind_(kind) {}
  ~packetBuffer() = default;

  std::uint8_t* data_;
  std::size_t len_ = 0;
  std::size_t cap_;
  std::atomic<int> refCount_{0};
  std::uint8_t poolKind_;
};

// A buffer of kind 0 (one datagram), with one reference and length 0.
packetBuffer* getPacketBuffer();
// A buffer of kind 1 or 2 (a batch), with one reference and length 0.
packetBuffer* getLargePacketBuffer(bool tunnel);
packetBuffer* getPacketBufferOfKind(std::uint8_t kind);
// Returns a buffer to its pool (Release and MaybeRelease call this).
void putPacketBuffer(packetBuffer* b);

// Buffers of each pool currently handed out (tests check that nothing leaks;
// the receive path keeps stream data by reference only while this is low).
std::size_t PacketBuffersInUse(std::uint8_t kind);

// For tests of the pool checks: a buffer with any capacity and pool tag.
struct PacketBufferTestAccess {
  static packetBuffer* Make(std::size_t cap, std::uint8_t kind) {
    auto* b = new packetBuffer(new std::uint8_t[cap], cap, kind);
    b->refCount_ = 1;
    return b;
  }
};

}  // namespace lk::quic
