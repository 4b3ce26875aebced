#pragma once
// Pieces shared by the manager's files: stream adaptors for the wire
// functions, the once-only stop function, the opening-phase guard, the UDP
// flow and the datagram receiver.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "p2p/host.h"
#include "talvocore/forward/control_frame.h"
#include "talvocore/forward/loopback_socket.h"
#include "talvocore/forward/manager.h"
#include "talvocore/forward/stream_io.h"
#include "talvocore/forward/tasks.h"

namespace lk::forward {

inline ReadFn readFnOf(p2p::Stream& s) {
  return [&s](char* b, std::size_t n) { return s.Read(reinterpret_cast<std::uint8_t*>(b), n); };
}

inline WriteFn writeFnOf(p2p::Stream& s) {
  return [&s](const char* b, std::size_t n) -> Result<std::size_t> {
    if (Error e = s.Write(reinterpret_cast<const std::uint8_t*>(b), n)) return e;
    return n;
  };
}

// Runs f the first time it is called, from whichever thread; later calls do nothing.
inline std::function<void()> onceFn(std::function<void()> f) {
  auto flag = std::make_shared<std::once_flag>();
  return [flag, f = std::move(f)] { std::call_once(*flag, f); };
}

// Holds one slot of an opening-phase counter until released or destroyed.
class OpeningSlot {
 public:
  explicit OpeningSlot(std::atomic<std::size_t>& c) : c_(&c) {}
  ~OpeningSlot() { release(); }
  OpeningSlot(const OpeningSlot&) = delete;
  OpeningSlot& operator=(const OpeningSlot&) = delete;
  void release() {
    if (c_) c_->fetch_sub(1);
    c_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* c_;
};

inline MonoTime deadlineIn(Duration d) { return std::chrono::steady_clock::now() + d; }

// One source address of a UDP forward.
struct udpFlow {
  SockAddr source;
  std::string key;
  PacketQueue send{kFlowQueue};
  std::atomic<bool> done{false};
};

// The flows of one UDP forward by source address, owned by its read task.
struct udpFlowTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<udpFlow>> flows;
};

// Reads every datagram of one peer connection and hands each to its flow.
struct datagramReceiver {
  p2p::ConnPtr connRef;
  std::shared_ptr<p2p::DatagramCapableConn> conn;
  ContextPtr ctx;   // child of the manager's
  ContextPtr done;  // ended once the read loop has ended
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<PacketQueue>> flows;  // whole datagrams, header included
};

struct Manager::DatagramRegistration {
  std::shared_ptr<p2p::DatagramCapableConn> conn;
  std::uint64_t flowID = 0;
  std::shared_ptr<PacketQueue> queue;
  ContextPtr receiverDone;
  std::function<void()> unregister;
};

// Open, not relayed, offering datagrams with room for more than the header.
std::shared_ptr<p2p::DatagramCapableConn> nativeDatagramConn(const p2p::ConnPtr& c);

// Writes an error frame; failures are ignored (the stream ends anyway).
void writeErrorFrame(p2p::Stream& s, std::string_view word);

}  // namespace lk::forward
