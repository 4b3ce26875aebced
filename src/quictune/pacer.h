#pragma once
// Spreads a connection's packets over the round trip: a token bucket refilled
// at the rate the controller allows, with a burst of at least 10 packets.
// Integer arithmetic in bytes and nanoseconds only.
#include <cstdint>

#include "quic/types.h"

namespace lk::quictune {

class pacer {
 public:
  // The allowed rate in bytes per second; called on every budget query.
  using RateFunc = std::uint64_t (*)(const void* ctx);

  pacer(RateFunc rate, const void* ctx, quic::ByteCount maxDatagramSize);

  void SentPacket(quic::Time sendTime, quic::ByteCount size);
  // Bytes that may leave at `now`.
  quic::ByteCount Budget(quic::Time now) const;
  // When the next packet may leave; Time{} for at once.
  quic::Time TimeUntilSend() const;
  void SetMaxDatagramSize(quic::ByteCount s) { maxDatagramSize_ = s; }

  quic::ByteCount maxBurstSize() const;

 private:
  quic::ByteCount maxBurstSize(std::uint64_t rate) const;
  std::uint64_t rate() const { return rate_(ctx_); }

  RateFunc rate_;
  const void* ctx_;
  quic::ByteCount budgetAtLastSent_;
  quic::ByteCount maxDatagramSize_;
  quic::Time lastSentTime_{};
};

}  // namespace lk::quictune
