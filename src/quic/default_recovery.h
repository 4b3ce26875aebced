#pragma once
// The engine's own congestion controller (RFC 9002 NewReno) and acknowledgement
// rules (RFC 9000 section 13.2), used when the settings bring none, and for the
// Initial and Handshake packet number spaces.
#include <memory>

#include "quic/recovery_hooks.h"

namespace lk::quic {

std::unique_ptr<SendAlgorithm> NewNewRenoSender(const RecoveryParams& p);

// ackThreshold ack-eliciting packets or maxAckDelay trigger an ACK-only packet;
// immediate: every ack-eliciting packet is acknowledged at once (handshake spaces).
std::unique_ptr<AckTracker> NewDefaultAckTracker(int ackThreshold, Duration maxAckDelay, bool immediate);

}  // namespace lk::quic
