/*
 * Builds this layer's controller and acknowledgement tracker for each connection, and switches on
 * their tunnel settings when datagrams and the tunnel switch are both on. The controller starts at
 * 32 initial packets (38,400 bytes at 1200) and stays untuned after a path migration reset, while
 * the tracker is tuned either way.
 */
#include "quictune/recovery.h"

#include "quictune/cubic_sender.h"
#include "quictune/debug_log.h"
#include "quictune/received_packet_tracker.h"

namespace lk::quictune {

namespace {
bool tunnelTuned(const quic::RecoveryParams& p) { return p.enableDatagrams && p.enableTunnelOptimizations; }
}  // namespace

std::unique_ptr<quic::SendAlgorithm> newSendAlgorithm(const quic::RecoveryParams& p) {
  auto s = std::make_unique<cubicSender>(p.rtt, p.initialPacketSize, kInitialCongestionWindowPackets * p.initialPacketSize,
                                         p.congestionStateChanged);
  if (tunnelTuned(p) && !p.isPathMigrationReset) {
    s->EnableTunnelOptimizations();
    debugf("enabled tunnel optimizations for datagram traffic");
  }
  return s;
}

std::unique_ptr<quic::AckTracker> newAckTracker(const quic::RecoveryParams& p) {
  auto t = std::make_unique<appDataReceivedPacketTracker>();
  if (tunnelTuned(p)) t->EnableDatagramOptimization();
  return t;
}

RecoveryFactories recoveryFactories() { return {&newSendAlgorithm, &newAckTracker}; }

}  // namespace lk::quictune
