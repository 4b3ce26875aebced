#pragma once
// Asks the home router to forward the host's UDP port: UPnP IGD first
// (libminiupnpc), then NAT-PMP (libnatpmp). A mapping is renewed at half its
// lease and removed when the mapper stops. Its own thread, stopped and joined
// by Stop().
//
// While the machine has no default route (off-line) nothing is asked and no
// mapping is reported; the route is looked at again every routeCheck. The
// gateway search is our own (ssdp.h): the library writes its socket errors to
// the process's standard error, which belongs to the program.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "p2p/multiaddr.h"

namespace lk::p2p {

class PortMapper {
 public:
  struct Options {
    std::uint16_t port = 0;  // the UDP port to map (internal and requested external)
    Duration lease = std::chrono::hours(1);
    Duration retry = std::chrono::minutes(5);
    int discoverMs = 2000;
    Duration routeCheck = std::chrono::seconds(30);
  };
  explicit PortMapper(Options o) : o_(o) {}
  ~PortMapper() { Stop(); }
  // Starts the mapping thread; the error when the system refuses it.
  [[nodiscard]] Error Start();
  void Stop();
  // "/ip4/EXT/udp/PORT/quic-v1" while a mapping stands.
  std::optional<Multiaddr> Mapped() const;
  // Waits until a mapping stands or d passes.
  bool WaitMapped(Duration d) const;

 private:
  void run();
  struct Result {
    std::string ip;
    std::uint16_t port = 0;
    bool upnp = false;
  };
  std::optional<Result> mapUPnP(bool remove);
  std::optional<Result> mapNatPmp(bool remove);

  Options o_;
  std::thread t_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  std::optional<Result> current_;
  // UPnP control endpoint of the mapping, for renewal and removal.
  std::string controlURL_, serviceType_, lanAddr_;
};

}  // namespace lk::p2p
