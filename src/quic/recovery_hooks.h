#pragma once
// The two per-connection modules that the tuning layer plugs into the engine:
// the congestion controller (with its pacer) and the 1-RTT acknowledgement
// tracker. The engine owns one of each per connection and calls them only from
// the connection's run loop; they take no locks and do not allocate on the
// send and acknowledgement paths.
#include <cstdint>
#include <functional>
#include <memory>

#include "quic/ack_frame.h"
#include "quic/rtt_stats.h"
#include "quic/types.h"

namespace lk::quic {

// Congestion controller states as a connection tracer reports them.
enum class CongestionState : std::uint8_t { SlowStart, CongestionAvoidance, Recovery, ApplicationLimited };

class SendAlgorithm {
 public:
  virtual ~SendAlgorithm() = default;
  // The next time the pacer lets a packet go (Time{} or a past time: now).
  virtual Time TimeUntilSend(ByteCount bytesInFlight) const = 0;
  virtual bool HasPacingBudget(Time now) const = 0;
  virtual void OnPacketSent(Time sentTime, ByteCount bytesInFlight, PacketNumber pn, ByteCount bytes,
                            bool isRetransmittable) = 0;
  virtual bool CanSend(ByteCount bytesInFlight) const = 0;
  // After every RTT sample.
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber pn, ByteCount ackedBytes, ByteCount priorInFlight, Time eventTime) = 0;
  // For each packet declared lost (not path-MTU probes), and once for a rise in
  // the peer's ECN-CE count with the largest acknowledged packet number.
  virtual void OnCongestionEvent(PacketNumber pn, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  // Path MTU discovery confirmed a larger packet size.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual ByteCount GetCongestionWindow() const = 0;
};

// Receive history and acknowledgement decisions for 1-RTT packets.
class AckTracker {
 public:
  virtual ~AckTracker() = default;
  // Records a 1-RTT packet. Returns false for a duplicate (already received or
  // below IgnoreBelow), which the engine then drops.
  virtual bool ReceivedPacket(PacketNumber pn, Ecn ecn, Time rcvTime, bool ackEliciting) = 0;
  // The ACK to send now, or null. onlyIfDue: the packet would carry the ACK
  // alone. The returned frame stays valid until the next call on the tracker.
  // Sending it is assumed: the tracker resets its counters on a non-null return.
  virtual const AckFrame* GetAckFrame(Time now, bool onlyIfDue) = 0;
  virtual Time GetAlarmTimeout() const = 0;
  virtual void IgnoreBelow(PacketNumber pn) = 0;
  // Whether pn is still tracked and was received (duplicate detection).
  virtual bool IsPotentiallyDuplicate(PacketNumber pn) const = 0;
};

// What the engine hands to the factories when it builds a connection.
struct RecoveryParams {
  const RttStats* rtt = nullptr;   // the connection's RTT estimate (outlives the modules)
  ByteCount initialPacketSize = 1280;
  bool enableDatagrams = false;
  bool enableTunnelOptimizations = false;
  bool isPathMigrationReset = false;  // a fresh controller for a migrated path: no tunnel step
  std::function<Time()> now;         // the connection's clock
  // Told once per change of the controller's state, when the connection has a tracer.
  std::function<void(CongestionState)> congestionStateChanged;
};

using SendAlgorithmFactory = std::function<std::unique_ptr<SendAlgorithm>(const RecoveryParams&)>;
using AckTrackerFactory = std::function<std::unique_ptr<AckTracker>(const RecoveryParams&)>;

}  // namespace lk::quic
