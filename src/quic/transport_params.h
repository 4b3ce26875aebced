#pragma once
// QUIC transport parameters (RFC 9000 section 18, RFC 9221 max_datagram_frame_size).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quic/packet.h"

namespace lk::quic {

struct TransportParams {
  std::optional<ConnectionId> originalDcid;  // server only
  std::uint64_t maxIdleTimeoutMs = 0;
  std::optional<std::vector<std::uint8_t>> statelessResetToken;  // server only, 16 bytes
  std::uint64_t maxUdpPayloadSize = 65527;
  std::uint64_t initialMaxData = 0;
  std::uint64_t initialMaxStreamDataBidiLocal = 0;
  std::uint64_t initialMaxStreamDataBidiRemote = 0;
  std::uint64_t initialMaxStreamDataUni = 0;
  std::uint64_t initialMaxStreamsBidi = 0;
  std::uint64_t initialMaxStreamsUni = 0;
  std::uint64_t ackDelayExponent = 3;
  std::uint64_t maxAckDelayMs = 25;
  bool disableActiveMigration = false;
  std::uint64_t activeConnectionIdLimit = 2;
  std::optional<ConnectionId> initialScid;
  std::optional<ConnectionId> retryScid;  // server only
  std::optional<std::uint64_t> maxDatagramFrameSize;
};

std::vector<std::uint8_t> EncodeTransportParams(const TransportParams& p);
// Parses and validates the parameters sent by a peer; fromServer says which
// side sent them (server-only parameters from a client are an error).
// Returns nullptr or the reason for a TRANSPORT_PARAMETER_ERROR.
const char* DecodeTransportParams(const std::uint8_t* d, std::size_t n, bool fromServer, TransportParams& out);

}  // namespace lk::quic
