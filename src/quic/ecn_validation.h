#pragma once
// ECN on one connection's path (RFC 9000 section 13.4.2): which codepoint the
// next 1-RTT packet carries, and the check of the peer's ECN counts that
// decides whether marking goes on. Early packets of a path are marked ECT(0);
// once the peer's counts account for an acknowledged marked packet the path is
// ECN-capable and every packet is marked. Counts that are missing, too low,
// too high or for ECT(1) (which we never send), or the loss of every test
// packet, end marking on that path. A rise in the peer's ECN-CE count is a
// congestion signal for the controller (RFC 9002 section 7.1).
//
// Pure state, driven from the connection's run loop: no clock, no locks, no
// allocation.
#include <cstdint>

#include "quic/ack_frame.h"
#include "quic/types.h"

namespace lk::quic {

class EcnValidator {
 public:
  enum class State : std::uint8_t { Testing, Unknown, Capable, Failed };
  // Packets marked while testing a path before waiting for the peer's counts.
  static constexpr std::uint64_t kTestingPackets = 10;

  // The codepoint for the next 1-RTT packet.
  Ecn Mark() const { return state_ == State::Testing || state_ == State::Capable ? Ecn::Ect0 : Ecn::NotEct; }
  // A 1-RTT packet left with this codepoint. ACK-only packets count too (the
  // peer counts them), but only tracked ones can validate a path: they are
  // the ones whose acknowledgement or loss we learn of.
  void OnSent(Ecn ecn, bool tracked);
  // A packet sent with ECT(0) was declared lost (size probes excluded).
  void OnMarkedLost();
  // The ECN part of an ACK frame for 1-RTT packets. newlyAckedMarked: packets
  // sent with ECT(0) that this frame acknowledges for the first time;
  // largestIncreased: the frame raised the largest acknowledged number (an
  // older, reordered frame is not checked). True when the peer's ECN-CE count
  // rose: one congestion event.
  bool OnAck(const AckFrame& ack, std::uint64_t newlyAckedMarked, bool largestIncreased);
  // The connection moved to a new path: test it again. The peer's counts are
  // per packet number space and keep growing across paths.
  void OnNewPath();

  State GetState() const { return state_; }

 private:
  void Fail() { state_ = State::Failed; }

  State state_ = State::Testing;
  std::uint64_t sentEct0_ = 0;                   // over the connection's life
  std::uint64_t testSent_ = 0, testLost_ = 0;    // on the path being tested
  std::uint64_t peerEct0_ = 0, peerEct1_ = 0, peerCe_ = 0;  // as of the last checked frame
};

}  // namespace lk::quic
