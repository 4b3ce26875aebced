#pragma once
// Received datagrams of one connection waiting for the connection's engine.
// The endpoint's socket reader puts them in and goes on reading; whoever next
// holds the connection (the loop, as soon as the connection's lock is free)
// takes them out in arrival order. At most `limit` wait: a connection whose
// engine is busy costs bounded memory, and the reader drops what comes beyond.
//
// The queue has its own lock, so the reader never waits for the connection's.
// Buffers keep their capacity when handed back and forth (Take swaps the
// storage), so a steady flow allocates nothing.
#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "quic/types.h"

namespace lk::quic {

class RxQueue {
 public:
  struct Packet {
    std::vector<std::uint8_t> data;
    sockaddr_storage from;
    Time time;
    Ecn ecn;
  };

  explicit RxQueue(std::size_t limit) : limit_(limit) {}

  // Copies one datagram in; false (nothing kept) when `limit` already wait.
  bool Push(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, Time time, Ecn ecn);
  // One segmented read (segments of segSize bytes, the last may be shorter):
  // all its segments, or none when they would not all fit.
  bool PushSegments(const std::uint8_t* data, std::size_t len, std::size_t segSize, const sockaddr_storage& from,
                    Time time, Ecn ecn);
  // Hands the waiting packets over: swaps the storage with `batch`, whose first
  // n entries (the return value) are then the packets, oldest first.
  std::size_t Take(std::vector<Packet>& batch);
  std::size_t Size() const;
  std::size_t Limit() const { return limit_; }

 private:
  void Append(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from, Time time, Ecn ecn);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::vector<Packet> slots_;
  std::size_t n_ = 0;
};

}  // namespace lk::quic
