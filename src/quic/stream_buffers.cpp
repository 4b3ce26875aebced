#include "quic/stream_buffers.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace lk::quic {

namespace {
constexpr std::size_t kPoolMax = 1024;  // 64 MiB of idle chunks at most
std::mutex gPoolMu;
std::vector<std::uint8_t*>& Pool() {
  static auto* p = new std::vector<std::uint8_t*>([] {
    std::vector<std::uint8_t*> v;
    v.reserve(kPoolMax);
    return v;
  }());
  return *p;
}
}  // namespace

std::unique_ptr<std::uint8_t[]> GetChunk() {
  {
    std::lock_guard<std::mutex> l(gPoolMu);
    auto& p = Pool();
    if (!p.empty()) {
      std::uint8_t* c = p.back();
      p.pop_back();
      return std::unique_ptr<std::uint8_t[]>(c);
    }
  }
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[ChunkedBuffer::kChunk]);
}

void PutChunk(std::unique_ptr<std::uint8_t[]> c) {
  std::lock_guard<std::mutex> l(gPoolMu);
  auto& p = Pool();
  if (p.size() < kPoolMax) p.push_back(c.release());
}

bool MayKeepByReference(std::uint8_t poolKind) {
  // 64 MiB of batch buffers, or 32768 one-datagram buffers (46 MiB), in use
  // across the process; past that, received data is copied as it arrives.
  static constexpr std::size_t kMaxLarge = 1024, kMaxSmall = 32768;
  return PacketBuffersInUse(poolKind) < (poolKind == 0 ? kMaxSmall : kMaxLarge);
}

RecvBuffer::PushResult RecvBuffer::Push(std::uint64_t off, const std::uint8_t* d, std::size_t n, packetBuffer* owner,
                                        bool* ownerRef) {
  std::uint64_t end = off + n;
  // Empty pieces (a FIN alone) carry nothing to keep.
  if (n == 0 || end <= read_ || received_.Contains(off, end)) return PushResult::Ok;  // duplicate
  if (off < read_) {
    d += read_ - off;
    n -= static_cast<std::size_t>(read_ - off);
    off = read_;
  }
  bool byRef = owner && n >= kCopyBelow && n <= UINT32_MAX && !received_.Overlaps(off, end) &&
               MayKeepByReference(owner->PoolKind());
  received_.Add(off, end);
  // Gaps are the spaces between received ranges (plus the one before the first).
  std::size_t gaps = received_.Count() + (received_.Front().start > read_ ? 1 : 0);
  if (gaps > kMaxGaps) {
    received_.Remove(off, end);
    return PushResult::TooManyGaps;
  }
  if (byRef) {
    Piece p{off, d, owner, static_cast<std::uint32_t>(n)};
    // In order, the piece goes at the end; a late one is inserted in place.
    if (head_ == pieces_.size() || pieces_.back().off < off) {
      pieces_.push_back(p);
    } else {
      auto at = std::upper_bound(pieces_.begin() + static_cast<std::ptrdiff_t>(head_), pieces_.end(), off,
                                 [](std::uint64_t v, const Piece& x) { return v < x.off; });
      pieces_.insert(at, p);
    }
    if (ownerRef && *ownerRef) *ownerRef = false;
    else owner->Split();
  } else {
    data_.Write(off, d, n);
  }
  if (end > highest_) highest_ = end;
  return PushResult::Ok;
}

std::size_t RecvBuffer::Read(std::uint8_t* d, std::size_t n) {
  std::uint64_t avail = Readable();
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(avail, n));
  if (!k) return 0;
  std::uint64_t pos = read_, stop = read_ + k;
  // Pieces read out in a row mostly share a buffer: their references go together.
  packetBuffer* run = nullptr;
  int runRefs = 0;
  while (pos < stop) {
    if (head_ < pieces_.size() && pieces_[head_].off <= pos) {
      Piece& p = pieces_[head_];
      std::size_t skip = static_cast<std::size_t>(pos - p.off);
      std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(p.len - skip, stop - pos));
      std::memcpy(d, p.data + skip, m);
      d += m;
      pos += m;
      if (skip + m == p.len) {
        if (p.buf != run) {
          if (run) run->Unref(runRefs);
          run = p.buf;
          runRefs = 0;
        }
        runRefs++;
        head_++;
      }
    } else {
      // Copied bytes up to the next piece kept by reference.
      std::uint64_t lim = head_ < pieces_.size() ? std::min(stop, pieces_[head_].off) : stop;
      std::size_t m = static_cast<std::size_t>(lim - pos);
      data_.Read(pos, d, m);
      d += m;
      pos += m;
    }
  }
  if (run) run->Unref(runRefs);
  if (head_ == pieces_.size()) {
    pieces_.clear();
    head_ = 0;
  } else if (head_ >= 256 && head_ * 2 >= pieces_.size()) {
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  read_ = stop;
  received_.RemoveBelow(read_);
  data_.DiscardBelow(read_);
  return k;
}

void RecvBuffer::DropPieces() {
  for (std::size_t i = head_; i < pieces_.size(); i++) pieces_[i].buf->Unref();
  pieces_.clear();
  head_ = 0;
}

}  // namespace lk::quic
