#pragma once
// Outgoing datagrams that an engine writes and a driver sends: one flat
// buffer and a list of entries, each one datagram or a run of equal-sized
// segments (the last may be shorter) for segmentation offload. The storage is
// sized once and reused, so a send pass allocates nothing.
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "quic/types.h"

namespace lk::quic {

class TxBatch {
 public:
  struct Entry {
    sockaddr_storage to;
    std::size_t off, len, segSize;  // segSize 0: one datagram
    Ecn ecn;                        // the IP header's ECN codepoint, for every segment
  };

  explicit TxBatch(std::size_t capacity = 512 * 1024, std::size_t entries = 256) : buf_(capacity) {
    entries_.reserve(entries);
  }

  std::size_t Room() const { return entries_.size() < entries_.capacity() ? buf_.size() - used_ : 0; }
  // Copies len bytes in as one entry; false when there is no room.
  bool Add(const sockaddr_storage& to, const std::uint8_t* data, std::size_t len, std::size_t segSize,
           Ecn ecn = Ecn::NotEct) {
    if (len == 0) return true;
    if (len > Room()) return false;
    std::memcpy(buf_.data() + used_, data, len);
    entries_.push_back(Entry{to, used_, len, segSize && len > segSize ? segSize : 0, ecn});
    used_ += len;
    return true;
  }
  const std::vector<Entry>& Entries() const { return entries_; }
  const std::uint8_t* Data(const Entry& e) const { return buf_.data() + e.off; }
  bool Empty() const { return entries_.empty(); }
  void Clear() {
    entries_.clear();
    used_ = 0;
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace lk::quic
