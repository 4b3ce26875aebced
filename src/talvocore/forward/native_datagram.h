#pragma once
// UDP payloads as QUIC datagrams (datagram mode): "TCU", format version 1, the
// flow ID as 8 bytes big-endian, then the payload (1 to 65507 bytes).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/error.h"

namespace lk::forward {

inline constexpr std::string_view kDatagramMagic{"TCU\x01", 4};
inline constexpr std::size_t kDatagramHeaderSize = 12;

// Checks the payload against the connection's datagram limit and builds the
// datagram. Fails with "invalid UDP payload length" (empty or above 65507) or
// "UDP payload exceeds QUIC datagram MTU: %d > %d" (12 + n, then the maximum).
Result<Bytes> buildNativeDatagram(std::int64_t maxDatagramSize, std::uint64_t flowID, std::string_view payload);

// Sends one payload on a datagram-capable peer connection: any type with
// MaxDatagramSize() and SendDatagram(bytes) -> Error. Nothing is sent when the
// payload is refused; otherwise SendDatagram's error is returned.
template <typename Conn>
Error sendNativeDatagram(Conn& conn, std::uint64_t flowID, std::string_view payload) {
  Result<Bytes> d = buildNativeDatagram(static_cast<std::int64_t>(conn.MaxDatagramSize()), flowID, payload);
  if (!d.ok()) return d.error();
  return conn.SendDatagram(std::move(*d));
}

struct nativeDatagram {
  std::uint64_t FlowID;
  std::string_view Payload;  // points into the datagram
};

// A received datagram, or nullopt for anything that must be dropped silently:
// 12 bytes or fewer, another magic or version, or flow ID 0.
std::optional<nativeDatagram> parseNativeDatagram(std::string_view d);

// A flow ID from the system's random source, never 0.
Result<std::uint64_t> randomFlowID();

}  // namespace lk::forward
