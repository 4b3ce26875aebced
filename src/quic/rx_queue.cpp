#include "quic/rx_queue.h"

#include <algorithm>

namespace lk::quic {

void RxQueue::Append(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, Time time, Ecn ecn) {
  if (n_ == slots_.size()) slots_.emplace_back();
  Packet& p = slots_[n_++];
  p.data.assign(data, data + len);
  p.from = from;
  p.time = time;
  p.ecn = ecn;
}

bool RxQueue::Push(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, Time time, Ecn ecn) {
  std::lock_guard<std::mutex> l(mu_);
  if (n_ >= limit_) return false;
  Append(data, len, from, time, ecn);
  return true;
}

bool RxQueue::PushSegments(const std::uint8_t* data, std::size_t len, std::size_t segSize, const sockaddr_storage& from,
                           Time time, Ecn ecn) {
  if (segSize == 0 || segSize >= len) return Push(data, len, from, time, ecn);
  std::size_t count = (len + segSize - 1) / segSize;
  std::lock_guard<std::mutex> l(mu_);
  if (n_ + count > limit_) return false;
  for (std::size_t off = 0; off < len; off += segSize) Append(data + off, std::min(segSize, len - off), from, time, ecn);
  return true;
}

std::size_t RxQueue::Take(std::vector<Packet>& batch) {
  std::lock_guard<std::mutex> l(mu_);
  batch.swap(slots_);
  std::size_t n = n_;
  n_ = 0;
  return n;
}

std::size_t RxQueue::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return n_;
}

}  // namespace lk::quic
