#pragma once
// Byte storage of a stream's (or a crypto level's) send and receive sides.
// Data lives in 64 KiB chunks addressed by stream offset.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "quic/interval_set.h"
#include "quic/packet_buffer.h"

namespace lk::quic {

// Freed chunks go to a process-wide pool (bounded), so steady flows reuse
// them instead of allocating; the pool's lock is taken once per 64 KiB.
std::unique_ptr<std::uint8_t[]> GetChunk();
void PutChunk(std::unique_ptr<std::uint8_t[]> c);

// The chunk pointers of one buffer, in stream order: a ring that grows by
// doubling and never shrinks, so that a buffer used as a queue (written at
// the end, freed at the front) allocates nothing once it has reached its
// size. Slots outside the live range are always empty.
class ChunkRing {
 public:
  using Chunk = std::unique_ptr<std::uint8_t[]>;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Chunk& operator[](std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
  Chunk& front() { return ring_[head_]; }
  void pop_front() {
    ring_[head_].reset();
    head_ = (head_ + 1) & (ring_.size() - 1);
    size_--;
  }
  void emplace_front() {
    Reserve(size_ + 1);
    head_ = (head_ + ring_.size() - 1) & (ring_.size() - 1);
    size_++;
  }
  // Grows (with empty slots) to n; never shrinks.
  void resize(std::size_t n) {
    Reserve(n);
    if (n > size_) size_ = n;
  }

 private:
  void Reserve(std::size_t n) {
    if (n <= ring_.size()) return;
    std::size_t cap = ring_.empty() ? 8 : ring_.size();
    while (cap < n) cap *= 2;
    std::vector<Chunk> bigger(cap);
    for (std::size_t i = 0; i < size_; i++) bigger[i] = std::move((*this)[i]);
    ring_.swap(bigger);
    head_ = 0;
  }
  std::vector<Chunk> ring_;
  std::size_t head_ = 0, size_ = 0;
};

class ChunkedBuffer {
 public:
  static constexpr std::size_t kChunk = 65536;

  void Write(std::uint64_t off, const std::uint8_t* d, std::size_t n) {
    while (n) {
      std::uint8_t* c = ChunkFor(off, true);
      std::size_t in = static_cast<std::size_t>(off % kChunk);
      std::size_t k = std::min(n, kChunk - in);
      std::memcpy(c + in, d, k);
      off += k;
      d += k;
      n -= k;
    }
  }
  void Read(std::uint64_t off, std::uint8_t* d, std::size_t n) const {
    while (n) {
      const std::uint8_t* c = const_cast<ChunkedBuffer*>(this)->ChunkFor(off, false);
      std::size_t in = static_cast<std::size_t>(off % kChunk);
      std::size_t k = std::min(n, kChunk - in);
      if (c) std::memcpy(d, c + in, k);
      else std::memset(d, 0, k);
      off += k;
      d += k;
      n -= k;
    }
  }
  // Calls f(bytes, k) for the pieces of [off, off + n) in order, one per
  // chunk; bytes is nullptr for a range never written.
  template <typename F>
  void ForEachPiece(std::uint64_t off, std::size_t n, F f) const {
    while (n) {
      const std::uint8_t* c = const_cast<ChunkedBuffer*>(this)->ChunkFor(off, false);
      std::size_t in = static_cast<std::size_t>(off % kChunk);
      std::size_t k = std::min(n, kChunk - in);
      f(c ? c + in : nullptr, k);
      off += k;
      n -= k;
    }
  }
  // Frees the chunks that lie entirely below off.
  void DiscardBelow(std::uint64_t off) {
    while (!chunks_.empty() && base_ + kChunk <= off) {
      if (chunks_.front()) PutChunk(std::move(chunks_.front()));
      chunks_.pop_front();
      base_ += kChunk;
    }
    if (chunks_.empty() && base_ < off - off % kChunk) base_ = off - off % kChunk;
  }

 private:
  // The chunk holding off. base_ never moves up on a write: data below the
  // highest write may still arrive (out of order) after everything before it
  // was read and freed. Writes below base_ grow the list downwards.
  std::uint8_t* ChunkFor(std::uint64_t off, bool create) {
    if (off < base_) {
      if (!create) return nullptr;
      std::uint64_t newBase = off - off % kChunk;
      for (; base_ > newBase; base_ -= kChunk) chunks_.emplace_front();
    }
    std::size_t idx = static_cast<std::size_t>((off - base_) / kChunk);
    if (idx >= chunks_.size()) {
      if (!create) return nullptr;
      chunks_.resize(idx + 1);
    }
    auto& c = chunks_[idx];
    if (!c) {
      if (!create) return nullptr;
      c = GetChunk();
    }
    return c.get();
  }
  std::uint64_t base_ = 0;
  ChunkRing chunks_;
};

// Send side: bytes [Acked(), End()) are kept until acknowledged; lost ranges
// are sent again before new data.
class SendBuffer {
 public:
  std::uint64_t End() const { return end_; }
  std::uint64_t Next() const { return next_; }
  std::uint64_t AckedBelow() const { return ackedBelow_; }
  std::uint64_t Buffered() const { return end_ - ackedBelow_; }
  bool FinQueued() const { return finQueued_; }
  bool FinSent() const { return finSent_; }
  bool AllAcked() const { return finQueued_ && finAcked_ && ackedBelow_ == end_; }

  void Append(const std::uint8_t* d, std::size_t n) {
    data_.Write(end_, d, n);
    end_ += n;
  }
  void QueueFin() { finQueued_ = true; }

  bool HasLost() const { return !lost_.Empty() || finLost_; }
  // New bytes available below limit (flow control), or a FIN still to send.
  bool HasNew(std::uint64_t limit) const { return (next_ < end_ && next_ < limit) || (finQueued_ && !finSent_ && next_ == end_); }
  bool HasPending(std::uint64_t limit) const { return HasLost() || HasNew(limit); }

  // Picks the next range to send (lost first), at most maxLen bytes, new data
  // only below limit. Returns false when nothing can go.
  bool Next(std::size_t maxLen, std::uint64_t limit, std::uint64_t& off, std::size_t& len, bool& fin, bool& isNew) {
    if (!lost_.Empty()) {
      auto r = lost_.Front();
      off = r.start;
      len = static_cast<std::size_t>(std::min<std::uint64_t>(r.end - r.start, maxLen));
      lost_.Remove(off, off + len);
      fin = finQueued_ && off + len == end_ && (finLost_ || !finSent_);
      if (fin) {
        finLost_ = false;
        finSent_ = true;
      }
      isNew = false;
      return true;
    }
    if (finLost_) {
      off = end_;
      len = 0;
      fin = true;
      finLost_ = false;
      isNew = false;
      return true;
    }
    std::uint64_t top = std::min(end_, std::max(limit, next_));
    if (next_ >= top && !(finQueued_ && !finSent_ && next_ == end_)) return false;
    off = next_;
    len = static_cast<std::size_t>(std::min<std::uint64_t>(top - next_, maxLen));
    next_ += len;
    fin = finQueued_ && next_ == end_;
    if (fin) finSent_ = true;
    isNew = true;
    return len > 0 || fin;
  }
  void Copy(std::uint64_t off, std::uint8_t* d, std::size_t n) const { data_.Read(off, d, n); }
  // The stored bytes of [off, off + n) in place, piece by piece (see
  // ChunkedBuffer::ForEachPiece). They stay valid until acknowledged.
  template <typename F>
  void ForEachPiece(std::uint64_t off, std::size_t n, F f) const {
    data_.ForEachPiece(off, n, f);
  }

  void OnAcked(std::uint64_t off, std::size_t len, bool fin) {
    if (fin) finAcked_ = true;
    if (len == 0) return;
    acked_.Add(off, off + len);
    if (!acked_.Empty() && acked_.Front().start <= ackedBelow_) {
      ackedBelow_ = std::max(ackedBelow_, acked_.Front().end);
      acked_.RemoveBelow(ackedBelow_);
      data_.DiscardBelow(ackedBelow_);
    }
  }
  void OnLost(std::uint64_t off, std::size_t len, bool fin) {
    if (fin && !finAcked_) finLost_ = true;
    std::uint64_t s = std::max(off, ackedBelow_), e = off + len;
    if (s >= e) return;
    // Only the parts not acknowledged meanwhile.
    std::uint64_t cur = s;
    for (const auto& a : acked_.Ranges()) {
      if (a.end <= cur) continue;
      if (a.start >= e) break;
      if (a.start > cur) lost_.Add(cur, a.start);
      cur = std::max(cur, a.end);
    }
    if (cur < e) lost_.Add(cur, e);
  }
  // Drops everything (after a reset).
  void Abandon() {
    lost_.Clear();
    finLost_ = false;
  }

 private:
  ChunkedBuffer data_;
  std::uint64_t end_ = 0, next_ = 0, ackedBelow_ = 0;
  IntervalSet acked_, lost_;
  bool finQueued_ = false, finSent_ = false, finAcked_ = false, finLost_ = false;
};

// Receive side: reassembles by offset; the reader takes contiguous bytes.
//
// A piece given with the packet buffer it lies in is kept by reference to
// that buffer (one reference of its own, dropped once the piece is read or
// the buffer goes) instead of being copied, when it is at least
// kCopyBelow bytes, overlaps nothing received before, and the process holds
// few enough buffers (see MayKeepByReference); everything else is copied into
// 64 KiB chunks. Small pieces are copied so that they do not hold whole
// buffers. Used under its connection's lock, from any thread; references are
// dropped with packetBuffer::Unref.
class RecvBuffer {
 public:
  static constexpr std::size_t kMaxGaps = 10000;
  static constexpr std::size_t kCopyBelow = 128;
  enum class PushResult { Ok, TooManyGaps };

  RecvBuffer() = default;
  ~RecvBuffer() { DropPieces(); }
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  std::uint64_t ReadOffset() const { return read_; }
  std::uint64_t Highest() const { return highest_; }
  std::uint64_t Readable() const { return received_.ContiguousEnd(read_) - read_; }
  // Pieces currently kept by reference.
  std::size_t PiecesByReference() const { return pieces_.size() - head_; }

  // d[0, n) at stream offset off; owner, when given, is the packet buffer d
  // lies in. When *ownerRef is true the caller offers its own reference to
  // owner: a piece kept by reference takes it over (and clears *ownerRef)
  // instead of taking a new one.
  PushResult Push(std::uint64_t off, const std::uint8_t* d, std::size_t n, packetBuffer* owner = nullptr,
                  bool* ownerRef = nullptr);
  std::size_t Read(std::uint8_t* d, std::size_t n);

 private:
  struct Piece {
    std::uint64_t off;
    const std::uint8_t* data;
    packetBuffer* buf;
    std::uint32_t len;
    std::uint64_t End() const { return off + len; }
  };
  void DropPieces();

  ChunkedBuffer data_;
  IntervalSet received_;
  // Pieces kept by reference, disjoint and sorted by offset, from head_ on;
  // the vector keeps its capacity, so steady use allocates nothing.
  std::vector<Piece> pieces_;
  std::size_t head_ = 0;
  std::uint64_t read_ = 0, highest_ = 0;
};

// Whether stream data may be kept by reference to a buffer of this pool kind
// now: only while the pool has fewer buffers out than its bound, so that what
// peers send can hold at most a bounded amount of memory this way.
bool MayKeepByReference(std::uint8_t poolKind);

}  // namespace lk::quic
