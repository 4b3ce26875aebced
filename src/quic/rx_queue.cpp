/*
 * Keeps received packets in a slot vector that only grows, with n_ counting the live entries, so
 * pushes reuse storage and allocate only when every slot is taken. Take swaps the whole vector out
 * and leaves the caller's old storage as the next slots.
 */
#include "quic/rx_queue.h"

#include <algorithm>
#include <cstring>

namespace lk::quic {

void RxQueue::Append(packetBuffer* buf, std::size_t off, std::size_t len, const sockaddr_storage& from, Time time,
                     Ecn ecn, const PathSource& local, bool ref) {
  // Grows by one only when every slot is live; entries beyond n_ are stale and get overwritten.
  if (n_ == slots_.size()) slots_.emplace_back();
  if (ref) buf->Split();
  Packet& p = slots_[n_++];
  p.buf = buf;
  p.off = off;
  p.len = len;
  // Copies only the size of the sender's address family, not the whole sockaddr_storage.
  std::memcpy(&p.from, &from, from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  p.local = local;
  p.time = time;
  p.ecn = ecn;
}

bool RxQueue::Push(packetBuffer* buf, std::size_t off, std::size_t len, const sockaddr_storage& from, Time time,
                   Ecn ecn, const PathSource& local) {
  std::lock_guard<std::mutex> l(mu_);
  if (n_ >= limit_) return false;
  Append(buf, off, len, from, time, ecn, local);
  return true;
}

bool RxQueue::PushSegments(packetBuffer* buf, std::size_t off, std::size_t len, std::size_t segSize,
                           const sockaddr_storage& from, Time time, Ecn ecn, const PathSource& local) {
  if (segSize == 0 || segSize >= len) return Push(buf, off, len, from, time, ecn, local);
  // Rounded up: a len of 3000 with a segSize of 1200 gives 3 segments of 1200, 1200 and 600 bytes.
  std::size_t count = (len + segSize - 1) / segSize;
  std::lock_guard<std::mutex> l(mu_);
  if (n_ + count > limit_) return false;
  for (std::size_t at = 0; at < len; at += segSize) Append(buf, off + at, std::min(segSize, len - at), from, time, ecn, local, false);
  // Append was told not to take references, so all count references are added here in one atomic
  // step.
  buf->Split(static_cast<int>(count));
  return true;
}

std::size_t RxQueue::Take(std::vector<Packet>& batch) {
  std::lock_guard<std::mutex> l(mu_);
  batch.swap(slots_);
  std::size_t n = n_;
  n_ = 0;
  return n;
}

void RxQueue::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  for (std::size_t i = 0; i < n_; i++) Done(slots_[i]);
  n_ = 0;
}

std::size_t RxQueue::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return n_;
}

}  // namespace lk::quic
