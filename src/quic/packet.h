#pragma once
// QUIC v1 packet headers (RFC 9000 section 17): parsing of the unprotected part
// of long and short headers, version negotiation and Retry, and packet number
// encoding. Header protection is removed by the caller (crypto.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "quic/wire.h"

namespace lk::quic {

constexpr std::uint32_t kVersion1 = 0x00000001;
constexpr std::size_t kMaxCidLen = 20;

struct ConnectionId {
  std::uint8_t len = 0;
  std::uint8_t b[kMaxCidLen] = {};

  ConnectionId() = default;
  ConnectionId(const std::uint8_t* p, std::size_t n) : len(static_cast<std::uint8_t>(n)) {
    if (n) std::memcpy(b, p, n);
  }
  const std::uint8_t* data() const { return b; }
  std::size_t size() const { return len; }
  bool empty() const { return len == 0; }
  bool operator==(const ConnectionId& o) const { return len == o.len && std::memcmp(b, o.b, len) == 0; }
  bool operator!=(const ConnectionId& o) const { return !(*this == o); }
  static ConnectionId Random(std::size_t n);
};

struct ConnectionIdHash {
  std::size_t operator()(const ConnectionId& c) const {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < c.len; i++) h = (h ^ c.b[i]) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

enum class PacketType : std::uint8_t { Initial, ZeroRtt, Handshake, Retry, VersionNegotiation, OneRtt };

struct PacketHeader {
  PacketType type = PacketType::OneRtt;
  bool isLong = false;
  std::uint8_t firstByte = 0;
  std::uint32_t version = 0;
  ConnectionId dcid, scid;
  const std::uint8_t* token = nullptr;  // Initial token, or the Retry token
  std::size_t tokenLen = 0;
  std::size_t pnOffset = 0;    // where the (protected) packet number starts
  std::size_t packetSize = 0;  // bytes of this packet within the datagram
  const std::uint8_t* versions = nullptr;  // version negotiation: list of 32-bit versions
  std::size_t versionCount = 0;
};

// Parses one packet at the start of d. Short headers carry no DCID length, so
// shortDcidLen gives ours. Returns nullptr or a short reason.
const char* ParseHeader(const std::uint8_t* d, std::size_t n, std::size_t shortDcidLen, PacketHeader& h);

// Packet number recovery (RFC 9000 appendix A.3).
std::int64_t DecodePacketNumber(std::int64_t largest, std::uint64_t truncated, std::size_t nbytes);
// Bytes needed to send pn given the largest acknowledged (appendix A.2), 1..4.
std::size_t PacketNumberLen(std::int64_t pn, std::int64_t largestAcked);

// Writes a long header up to and including the packet number, with a 2-byte
// Length field to be patched by PatchLength. Returns the offset of the Length.
std::size_t WriteLongHeader(Writer& w, PacketType t, std::uint32_t version, const ConnectionId& dcid,
                            const ConnectionId& scid, const std::uint8_t* token, std::size_t tokenLen,
                            std::int64_t pn, std::size_t pnLen);
void WriteShortHeader(Writer& w, const ConnectionId& dcid, bool keyPhase, std::int64_t pn, std::size_t pnLen);
// Sets the 2-byte Length field at off to n (the bytes after it).
void PatchLength(std::uint8_t* packet, std::size_t off, std::size_t n);

// A version negotiation packet answering a client's dcid/scid.
std::size_t WriteVersionNegotiation(std::uint8_t* out, std::size_t cap, const ConnectionId& clientDcid,
                                    const ConnectionId& clientScid, const std::uint32_t* versions,
                                    std::size_t count);

}  // namespace lk::quic
