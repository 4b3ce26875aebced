#pragma once
// An ACK frame as the receive side builds it and the wire layer encodes it.
#include <cstdint>
#include <vector>

#include "quic/types.h"

namespace lk::quic {

struct AckRange {
  PacketNumber smallest;
  PacketNumber largest;  // inclusive
};

struct AckFrame {
  std::vector<AckRange> ranges;  // highest first, disjoint, not adjacent
  Duration delay{0};
  bool hasEcn = false;
  std::uint64_t ect0 = 0, ect1 = 0, ecnce = 0;
  PacketNumber LargestAcked() const { return ranges.empty() ? kInvalidPacketNumber : ranges.front().largest; }
  PacketNumber LowestAcked() const { return ranges.empty() ? kInvalidPacketNumber : ranges.back().smallest; }
};

}  // namespace lk::quic
