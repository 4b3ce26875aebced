#pragma once
// Outgoing datagrams that an engine writes and a driver sends: a list of
// entries, each one pooled packet buffer holding one datagram or a run of
// equal-sized segments (the last may be shorter) for segmentation offload.
// Engines write packets straight into the buffers; the batch holds one
// reference to each until Clear puts them back. The entry list is sized once,
// so a send pass allocates nothing.
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "quic/packet_buffer.h"
#include "quic/packet_info.h"
#include "quic/types.h"

namespace lk::quic {

class TxBatch {
 public:
  struct Entry {
    sockaddr_storage to;
    PathSource from;  // the path's local side (unknown: the kernel chooses)
    packetBuffer* buf;
    std::size_t len, segSize;  // segSize 0: one datagram
    Ecn ecn;                   // the IP header's ECN codepoint, for every segment
  };

  // capacity: the bytes one pass may queue before the driver sends.
  explicit TxBatch(std::size_t capacity = 512 * 1024, std::size_t entries = 256) : capacity_(capacity) {
    entries_.reserve(entries);
  }
  ~TxBatch() { Clear(); }
  TxBatch(const TxBatch&) = delete;
  TxBatch& operator=(const TxBatch&) = delete;

  std::size_t Room() const { return entries_.size() < entries_.capacity() ? capacity_ - used_ : 0; }
  // Takes over the caller's reference to b, whose first Len() bytes are one
  // datagram or segments of segSize bytes.
  void Push(const sockaddr_storage& to, const PathSource& from, packetBuffer* b, std::size_t segSize,
            Ecn ecn = Ecn::NotEct) {
    std::size_t len = b->Len();
    if (len == 0 || len > Room()) {
      b->Release();
      return;
    }
    entries_.push_back(Entry{to, from, b, len, segSize && len > segSize ? segSize : 0, ecn});
    used_ += len;
  }
  // Copies len bytes into a pooled buffer as one entry; false when there is no room.
  bool Add(const sockaddr_storage& to, const PathSource& from, const std::uint8_t* data, std::size_t len,
           std::size_t segSize, Ecn ecn = Ecn::NotEct) {
    if (len == 0) return true;
    if (len > Room() || len > kLargePacketBufferSize) return false;
    packetBuffer* b = len <= kPacketBufferSize ? getPacketBuffer() : getLargePacketBuffer(false);
    std::memcpy(b->Data(), data, len);
    b->SetLen(len);
    Push(to, from, b, segSize, ecn);
    return true;
  }
  const std::vector<Entry>& Entries() const { return entries_; }
  const std::uint8_t* Data(const Entry& e) const { return e.buf->Data(); }
  bool Empty() const { return entries_.empty(); }
  // Moves the entries, with their references, to the end of out.
  void MoveTo(std::vector<Entry>& out) {
    out.insert(out.end(), entries_.begin(), entries_.end());
    entries_.clear();
    used_ = 0;
  }
  // Puts every buffer back.
  void Clear() {
    for (auto& e : entries_) e.buf->Release();
    entries_.clear();
    used_ = 0;
  }

 private:
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace lk::quic
