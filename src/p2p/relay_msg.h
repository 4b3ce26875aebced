#pragma once
// The circuit relay v2 messages as the client reads and writes them, checked
// and turned into our types (uvarint-length-prefixed protobufs on the stream).
#include <optional>

#include "p2p/host.h"

namespace lk::p2p::relay {

Bytes reserveRequest();
Bytes connectRequest(const PeerID& target);
Bytes stopStatus(int status);  // StopMessage STATUS

// The relay's answer to RESERVE: STATUS with OK and a reservation.
Result<Reservation> parseReserveResponse(ByteView pb);
// The relay's answer to CONNECT: STATUS with OK; true when it holds a Limit.
Result<bool> parseConnectResponse(ByteView pb);
// A stop CONNECT: the initiating peer and whether a Limit came with it.
struct StopConnect {
  PeerID initiator;
  bool limited = false;
};
Result<StopConnect> parseStopConnect(ByteView pb);

std::string statusName(int status);
inline constexpr int kStatusOK = 100;
inline constexpr int kStatusResourceLimitExceeded = 201;
inline constexpr int kStatusMalformed = 400;
inline constexpr int kStatusUnexpected = 401;

}  // namespace lk::p2p::relay
