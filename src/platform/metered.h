#pragma once
// Whether the current network is metered, from GIO's network monitor. The
// NetworkManager backend knows; the plain netlink backend always says no.
#include <atomic>

namespace lk::platform {

class MeteredWatch {
 public:
  // Reads the monitor and follows its changes; call it on the thread that
  // runs the GLib main loop, once.
  void start();
  // Any thread.
  bool metered() const { return metered_.load(); }

 private:
  std::atomic<bool> metered_{false};
};

}  // namespace lk::platform
