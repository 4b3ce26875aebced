#include "quic/ecn_validation.h"

namespace lk::quic {

void EcnValidator::OnSent(Ecn ecn, bool tracked) {
  if (ecn != Ecn::Ect0) return;
  sentEct0_++;
  if (tracked && state_ == State::Testing && ++testSent_ >= kTestingPackets) state_ = State::Unknown;
}

void EcnValidator::OnMarkedLost() {
  if (state_ != State::Testing && state_ != State::Unknown) return;
  // Every test packet lost: something on the path drops marked packets.
  if (++testLost_ >= kTestingPackets && testLost_ >= testSent_) Fail();
}

bool EcnValidator::OnAck(const AckFrame& ack, std::uint64_t newlyAckedMarked, bool largestIncreased) {
  if (state_ == State::Failed || !largestIncreased) return false;
  if (!ack.hasEcn) {
    // Marked packets acknowledged without counts: the marks were cleared on
    // the way, or the peer does not report them.
    if (newlyAckedMarked) Fail();
    return false;
  }
  if (ack.ect0 < peerEct0_ || ack.ect1 < peerEct1_ || ack.ecnce < peerCe_ || ack.ect1 > 0 ||
      ack.ect0 + ack.ecnce > sentEct0_ || (ack.ect0 - peerEct0_) + (ack.ecnce - peerCe_) < newlyAckedMarked) {
    Fail();
    return false;
  }
  bool ceRose = ack.ecnce > peerCe_;
  peerEct0_ = ack.ect0;
  peerEct1_ = ack.ect1;
  peerCe_ = ack.ecnce;
  if (newlyAckedMarked && (state_ == State::Testing || state_ == State::Unknown)) state_ = State::Capable;
  return ceRose;
}

void EcnValidator::OnNewPath() {
  state_ = State::Testing;
  testSent_ = testLost_ = 0;
}

}  // namespace lk::quic
