#pragma once
// Per-connection event observer (metrics, logs), made by the settings' tracer
// factory when a connection is created. Every method has a no-op default.
// Methods may be called from the endpoint's loop thread and from application
// threads, so a tracer must be safe to call concurrently and must not block.
#include <cstddef>
#include <cstdint>

#include "quic/recovery_hooks.h"

namespace lk::quic {

enum class PacketDropReason : std::uint8_t {
  // The connection's queue of received packets was full.
  DosPrevention,
};

// The reason as a tracer writes it.
inline const char* PacketDropReasonText(PacketDropReason r) {
  switch (r) {
    case PacketDropReason::DosPrevention: return "denial-of-service prevention";
  }
  return "unknown";
}

class ConnectionTracer {
 public:
  virtual ~ConnectionTracer() = default;
  virtual void UpdatedCongestionState(CongestionState) {}
  // A received datagram of `size` bytes was dropped before the engine saw it.
  virtual void DroppedPacket(std::size_t size, PacketDropReason) {}
};

}  // namespace lk::quic
