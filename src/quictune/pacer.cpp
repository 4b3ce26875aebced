/*
 * Implements the token bucket in integer bytes and nanoseconds. Budget adds what the rate has
 * earned since the last send to what was left then, capped at the burst size, and SentPacket
 * spends from that amount. When a full datagram is not yet available, TimeUntilSend works out when
 * the shortfall will be earned, never less than 1 ms after the last send. The rate comes from the
 * callback on each call.
 */
#include "quictune/pacer.h"

#include <algorithm>
#include <limits>

namespace lk::quictune {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kBurstIntervalsPerSecond = 500;  // a burst is 2 ms of sending at the rate
constexpr quic::ByteCount kMinBurstPackets = 10;
constexpr quic::Duration kMinPacingDelay = std::chrono::milliseconds(1);
constexpr quic::ByteCount kMaxBytes = std::numeric_limits<quic::ByteCount>::max();

using u128 = unsigned __int128;

quic::ByteCount clampToBytes(u128 v) { return v > u128(kMaxBytes) ? kMaxBytes : quic::ByteCount(v); }
}  // namespace

pacer::pacer(RateFunc rate, const void* ctx, quic::ByteCount maxDatagramSize)
    : rate_(rate), ctx_(ctx), budgetAtLastSent_(kMinBurstPackets * maxDatagramSize), maxDatagramSize_(maxDatagramSize) {}

quic::ByteCount pacer::maxBurstSize() const { return maxBurstSize(rate()); }

quic::ByteCount pacer::maxBurstSize(std::uint64_t r) const {
  // Example: 50,000,000 bytes/s gives a 100,000-byte burst for 2 ms; at 1,000,000 bytes/s the
  // 2,000-byte result is below the floor of 10 datagrams, which is 14,000 bytes at 1400.
  quic::ByteCount atRate = clampToBytes(r / kBurstIntervalsPerSecond);
  return std::max(atRate, kMinBurstPackets * maxDatagramSize_);
}

quic::ByteCount pacer::Budget(quic::Time now) const {
  // The rate is asked once per call: it may cost a division.
  std::uint64_t r = rate();
  quic::ByteCount burst = maxBurstSize(r);
  // Before the first send the bucket counts as full.
  if (lastSentTime_ == quic::Time{}) return burst;
  auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (now - lastSentTime_).count()));
  std::uint64_t product;
  // When rate × elapsed overflows 64 bits the product is taken in 128 bits; otherwise the cheaper
  // 64-bit division is used.
  u128 earned = __builtin_mul_overflow(r, elapsed, &product) ? u128(r) * elapsed / kNanosPerSecond
                                                             : u128(product / kNanosPerSecond);
  return quic::ByteCount(std::min<u128>(u128(budgetAtLastSent_) + earned, u128(burst)));
}

void pacer::SentPacket(quic::Time sendTime, quic::ByteCount size) {
  quic::ByteCount budget = Budget(sendTime);
  budgetAtLastSent_ = size >= budget ? 0 : budget - size;
  lastSentTime_ = sendTime;
}

quic::Time pacer::TimeUntilSend() const {
  if (lastSentTime_ == quic::Time{} || budgetAtLastSent_ >= maxDatagramSize_) return quic::Time{};
  std::uint64_t r = std::max<std::uint64_t>(rate(), 1);
  u128 missing = u128(maxDatagramSize_ - budgetAtLastSent_) * kNanosPerSecond;
  u128 waitNs = (missing + r - 1) / r;
  quic::Duration wait = waitNs > u128(std::numeric_limits<std::int64_t>::max() / 2)
                            ? quic::Duration(std::numeric_limits<std::int64_t>::max() / 2)
                            : quic::Duration(std::int64_t(waitNs));
  return lastSentTime_ + std::max(kMinPacingDelay, wait);
}

}  // namespace lk::quictune
