#pragma once
// Basic QUIC quantities shared by the engine and the tuning modules.
#include <chrono>
#include <cstdint>

namespace lk::quic {

using PacketNumber = std::int64_t;  // -1 means none
using ByteCount = std::int64_t;
using Time = std::chrono::steady_clock::time_point;  // zero (Time{}) means unset
using Duration = std::chrono::nanoseconds;

constexpr PacketNumber kInvalidPacketNumber = -1;

enum class Ecn : std::uint8_t { NotEct = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };

}  // namespace lk::quic
