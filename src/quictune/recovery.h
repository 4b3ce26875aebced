#pragma once
// Builds the per-connection congestion controller and 1-RTT acknowledgement
// tracker for the engine. The tunnel tuning applies only when the connection
// has both datagrams and the tunnel switch on; a controller made for a
// migrated path never gets the tunnel step.
#include <memory>

#include "quic/recovery_hooks.h"

namespace lk::quictune {

std::unique_ptr<quic::SendAlgorithm> newSendAlgorithm(const quic::RecoveryParams& p);
std::unique_ptr<quic::AckTracker> newAckTracker(const quic::RecoveryParams& p);

struct RecoveryFactories {
  quic::SendAlgorithmFactory sendAlgorithm;
  quic::AckTrackerFactory ackTracker;
};
// The factories the engine uses for every connection.
RecoveryFactories recoveryFactories();

}  // namespace lk::quictune
