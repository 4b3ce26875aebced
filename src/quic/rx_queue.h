#pragma once
// Received datagrams of one connection waiting for the connection's engine.
// The endpoint's socket reader puts them in and goes on reading; whoever next
// holds the connection (the loop, as soon as the connection's lock is free)
// takes them out in arrival order. At most `limit` wait: a connection whose
// engine is busy costs bounded memory, and the reader drops what comes beyond.
//
// A waiting packet holds a reference to the pooled buffer it was read into
// (segments of one coalesced read share it), so nothing is copied; whoever
// takes a packet lets go of it with Done once the engine has it. The queue has
// its own lock, so the reader never waits for the connection's. The engine
// may keep stream data by reference to a packet's buffer (with a reference of
// its own), so a buffer's last reference can go on an application thread.
#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "quic/packet_buffer.h"
#include "quic/packet_info.h"
#include "quic/types.h"

namespace lk::quic {

class RxQueue {
 public:
  struct Packet {
    packetBuffer* buf;
    std::size_t off, len;  // the datagram's bytes within buf
    sockaddr_storage from;
    PathSource local;  // where it arrived, when the socket reports it
    Time time;
    Ecn ecn;
    std::uint8_t* Data() const { return buf->Data() + off; }
  };

  explicit RxQueue(std::size_t limit) : limit_(limit) {}
  ~RxQueue() { Clear(); }
  RxQueue(const RxQueue&) = delete;
  RxQueue& operator=(const RxQueue&) = delete;

  // Queues buf[off, off+len) with a reference of its own to buf; false
  // (nothing kept) when `limit` already wait.
  bool Push(packetBuffer* buf, std::size_t off, std::size_t len, const sockaddr_storage& from, Time time, Ecn ecn,
            const PathSource& local = PathSource());
  // Segments of one read, buf[off, off+len) cut every segSize bytes (the last
  // may be shorter): all of them, under one taking of the lock and with one
  // count change on buf, or none when they would not all fit.
  bool PushSegments(packetBuffer* buf, std::size_t off, std::size_t len, std::size_t segSize,
                    const sockaddr_storage& from, Time time, Ecn ecn, const PathSource& local = PathSource());
  // Hands the waiting packets over: swaps the storage with `batch`, whose first
  // n entries (the return value) are then the packets, oldest first. Each must
  // be given to Done.
  std::size_t Take(std::vector<Packet>& batch);
  static void Done(Packet& p) { p.buf->Unref(); }
  // Drops every waiting packet.
  void Clear();
  std::size_t Size() const;
  std::size_t Limit() const { return limit_; }

 private:
  // With ref, takes the packet's reference to buf; else the caller did.
  void Append(packetBuffer* buf, std::size_t off, std::size_t len, const sockaddr_storage& from, Time time, Ecn ecn,
              const PathSource& local, bool ref = true);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::vector<Packet> slots_;
  std::size_t n_ = 0;
};

}  // namespace lk::quic
