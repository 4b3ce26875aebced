/*
 * Parses and writes QUIC packet headers and handles packet numbers. ParseHeader checks the short
 * one-RTT form first and falls back to a full long-header parse. Its outputs of pnOffset and
 * packetSize let the caller remove header protection and split coalesced packets. On the send
 * side, WriteLongHeader leaves a two-byte length placeholder that PatchLength fills once the
 * payload size is known. DecodePacketNumber and PacketNumberLen turn truncated packet numbers back
 * into full ones and choose how many bytes to send.
 */
#include "quic/packet.h"

#include <openssl/rand.h>

namespace lk::quic {

ConnectionId ConnectionId::Random(std::size_t n) {
  ConnectionId c;
  c.len = static_cast<std::uint8_t>(n);
  // The RAND_bytes result is not checked.
  RAND_bytes(c.b, static_cast<int>(n));
  return c;
}

static const char* ParseCid(Reader& r, ConnectionId& c) {
  std::uint8_t l;
  const std::uint8_t* p;
  if (!r.U8(l)) return "truncated header";
  if (l > kMaxCidLen) return "connection ID too long";
  if (!r.Bytes(l, p)) return "truncated header";
  c = ConnectionId(p, l);
  return nullptr;
}

const char* ParseHeader(const std::uint8_t* d, std::size_t n, std::size_t shortDcidLen, PacketHeader& h) {
  // A short header carries no connection-ID length, so the caller supplies the locally issued one.
  // The check needs the 0x80 bit clear and the fixed bit set.
  if (n > shortDcidLen && shortDcidLen <= kMaxCidLen && (d[0] & 0xc0) == 0x40) {
    // A short header, nearly every packet of a connection: fields are set one
    // by one, as clearing the whole header first costs more than parsing it.
    h.type = PacketType::OneRtt;
    h.isLong = false;
    h.firstByte = d[0];
    h.version = 0;
    h.dcid.len = static_cast<std::uint8_t>(shortDcidLen);
    std::memcpy(h.dcid.b, d + 1, shortDcidLen);
    h.scid.len = 0;
    h.token = nullptr;
    h.tokenLen = 0;
    h.pnOffset = 1 + shortDcidLen;
    h.packetSize = n;
    h.versions = nullptr;
    h.versionCount = 0;
    // The packet must hold a four-byte packet number and a 16-byte header-protection sample past
    // pnOffset, whatever the actual packet-number length turns out to be.
    if (n < h.pnOffset + 4 + 16) return "packet too short";
    return nullptr;
  }
  h = PacketHeader{};
  Reader r(d, n);
  if (!r.U8(h.firstByte)) return "empty packet";
  h.isLong = (h.firstByte & 0x80) != 0;
  if (!h.isLong) {
    if (!(h.firstByte & 0x40)) return "fixed bit not set";
    const std::uint8_t* p;
    if (!r.Bytes(shortDcidLen, p)) return "truncated header";
    h.dcid = ConnectionId(p, shortDcidLen);
    h.type = PacketType::OneRtt;
    h.pnOffset = 1 + shortDcidLen;
    h.packetSize = n;
    if (n < h.pnOffset + 4 + 16) return "packet too short";
    return nullptr;
  }
  std::uint64_t v;
  if (!r.Uint(4, v)) return "truncated header";
  h.version = static_cast<std::uint32_t>(v);
  if (const char* e = ParseCid(r, h.dcid)) return e;
  if (const char* e = ParseCid(r, h.scid)) return e;
  if (h.version == 0) {
    h.type = PacketType::VersionNegotiation;
    // The version list must be a non-empty whole number of four-byte entries.
    if (r.Left() % 4 != 0 || r.Left() == 0) return "bad version negotiation packet";
    h.versions = r.Pos();
    h.versionCount = r.Left() / 4;
    h.packetSize = n;
    return nullptr;
  }
  if (h.version != kVersion1) {
    // packetSize is set even on this error, so the caller can still skip or answer the packet.
    h.packetSize = n;
    return "unsupported version";
  }
  if (!(h.firstByte & 0x40)) return "fixed bit not set";
  switch ((h.firstByte >> 4) & 3) {
    case 0: h.type = PacketType::Initial; break;
    case 1: h.type = PacketType::ZeroRtt; break;
    case 2: h.type = PacketType::Handshake; break;
    default: h.type = PacketType::Retry; break;
  }
  if (h.type == PacketType::Retry) {
    if (r.Left() < 16) return "retry too short";
    h.token = r.Pos();
    // Everything after the connection IDs, except the trailing 16-byte integrity tag, is the Retry
    // token.
    h.tokenLen = r.Left() - 16;
    h.packetSize = n;
    return nullptr;
  }
  if (h.type == PacketType::Initial) {
    std::uint64_t tl;
    if (!r.Varint(tl) || tl > r.Left()) return "bad token length";
    r.Bytes(tl, h.token);
    h.tokenLen = tl;
  }
  std::uint64_t len;
  if (!r.Varint(len)) return "truncated header";
  if (len > r.Left()) return "length exceeds datagram";
  if (len < 4 + 16) return "packet too short";
  h.pnOffset = static_cast<std::size_t>(r.Pos() - d);
  // The Length field covers the packet number and payload. Bytes past packetSize belong to the
  // next coalesced packet.
  h.packetSize = h.pnOffset + len;
  return nullptr;
}

// The value chosen is the candidate closest to largest+1. For example, largest=0x2fe,
// truncated=0x01 and nbytes=1 give candidate 0x201, which is at or below 0x2ff-128, so 0x301 is
// returned.
std::int64_t DecodePacketNumber(std::int64_t largest, std::uint64_t truncated, std::size_t nbytes) {
  std::int64_t expected = largest + 1;
  std::int64_t win = std::int64_t{1} << (nbytes * 8);
  std::int64_t hwin = win / 2;
  std::int64_t mask = win - 1;
  std::int64_t candidate = (expected & ~mask) | static_cast<std::int64_t>(truncated);
  // The extra bounds stop the adjusted value from passing 2^62 or going negative.
  if (candidate <= expected - hwin && candidate < (std::int64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

std::size_t PacketNumberLen(std::int64_t pn, std::int64_t largestAcked) {
  // When nothing has been acknowledged yet, every packet from zero up to pn is counted as
  // outstanding.
  std::uint64_t unacked = largestAcked < 0 ? static_cast<std::uint64_t>(pn) + 1 : static_cast<std::uint64_t>(pn - largestAcked);
  std::uint64_t need = unacked * 2;  // twice the range, RFC 9000 section 17.1
  // For example, pn=1000 with 900 acked gives 200, so one byte is enough, while 800 acked gives
  // 400 and needs two.
  if (need < (1u << 8)) return 1;
  if (need < (1u << 16)) return 2;
  if (need < (1u << 24)) return 3;
  return 4;
}

std::size_t WriteLongHeader(Writer& w, PacketType t, std::uint32_t version, const ConnectionId& dcid,
                            const ConnectionId& scid, const std::uint8_t* token, std::size_t tokenLen,
                            std::int64_t pn, std::size_t pnLen) {
  std::uint8_t typeBits = t == PacketType::Initial ? 0 : t == PacketType::ZeroRtt ? 1 : t == PacketType::Handshake ? 2 : 3;
  // The 0xc0 sets the long-header and fixed bits, and the low two bits hold pnLen-1, so pnLen must
  // be 1 to 4.
  w.U8(static_cast<std::uint8_t>(0xc0 | (typeBits << 4) | (pnLen - 1)));
  w.Uint(4, version);
  w.U8(dcid.len);
  w.Bytes(dcid.b, dcid.len);
  w.U8(scid.len);
  w.Bytes(scid.b, scid.len);
  if (t == PacketType::Initial) {
    w.Varint(tokenLen);
    w.Bytes(token, tokenLen);
  }
  std::size_t lenOff = w.Len();
  // The returned offset marks this two-byte zero placeholder, so PatchLength can overwrite it
  // later without moving any bytes.
  w.VarintN(0, 2);
  w.Uint(pnLen, static_cast<std::uint64_t>(pn));
  return lenOff;
}

void WriteShortHeader(Writer& w, const ConnectionId& dcid, bool keyPhase, std::int64_t pn, std::size_t pnLen) {
  w.U8(static_cast<std::uint8_t>(0x40 | (keyPhase ? 0x04 : 0) | (pnLen - 1)));
  w.Bytes(dcid.b, dcid.len);
  w.Uint(pnLen, static_cast<std::uint64_t>(pn));
}

void PatchLength(std::uint8_t* packet, std::size_t off, std::size_t n) {
  // This writes a two-byte varint (prefix 0x40), so n must stay below 16384.
  packet[off] = static_cast<std::uint8_t>(0x40 | ((n >> 8) & 0x3f));
  packet[off + 1] = static_cast<std::uint8_t>(n & 0xff);
}

std::size_t WriteVersionNegotiation(std::uint8_t* out, std::size_t cap, const ConnectionId& clientDcid,
                                    const ConnectionId& clientScid, const std::uint32_t* versions,
                                    std::size_t count) {
  Writer w(out, cap);
  std::uint8_t rnd = 0;
  RAND_bytes(&rnd, 1);
  // The long-header bit is set and the other seven bits are random, since a version negotiation
  // packet's first byte has no other meaning.
  w.U8(static_cast<std::uint8_t>(0x80 | (rnd & 0x7f)));
  w.Uint(4, 0);
  w.U8(clientScid.len);  // the client's source becomes our destination
  w.Bytes(clientScid.b, clientScid.len);
  w.U8(clientDcid.len);
  w.Bytes(clientDcid.b, clientDcid.len);
  for (std::size_t i = 0; i < count; i++) w.Uint(4, versions[i]);
  w.Uint(4, 0x1a2a3a4a);  // a reserved version, so that clients exercise negotiation
  // Returns zero when the buffer was too small for the whole packet.
  return w.Ok() ? w.Len() : 0;
}

}  // namespace lk::quic
