/*
 * Decodes and encodes QUIC frames over the Reader and Writer byte cursors. ParseFrame reads the
 * type varint, then fills only the Frame fields that type carries, and its data pointers point
 * into the reader's buffer. ACK frames go to ParseAck, which rebuilds their ranges in the caller's
 * AckFrame. Each parse failure returns a FrameParseError with a non-null reason, usually carrying
 * FRAME_ENCODING_ERROR. Each Write function emits one frame in the field order the parser reads,
 * and StreamFrameOverhead and WriteAckFrame's length budget let a packet builder size frames
 * before writing.
 */
#include "quic/frames.h"

#include <algorithm>

namespace lk::quic {

namespace {
// Stream IDs are varints, so any ID at or above 2^62 cannot be valid.
constexpr std::uint64_t kStreamIdLimit = 1ull << 62;

FrameParseError Bad(const char* why) { return {kFrameEncodingError, why}; }

// Each range is stored as [smallest, largest] going down from the newest packet. For example,
// largest=100 and first=5 give [95,100]; a following gap=2 and len=3 give hi=95-2-2=91 and
// smallest=88, so [88,91].
FrameParseError ParseAck(Reader& r, std::uint64_t type, AckFrame& ack, std::uint8_t exp) {
  std::uint64_t largest, delay, count, first;
  if (!r.Varint(largest) || !r.Varint(delay) || !r.Varint(count) || !r.Varint(first)) return Bad("truncated ACK");
  // Each subtraction is checked before it happens, so a malformed ACK cannot wrap below packet
  // number zero.
  if (first > largest) return Bad("ACK range below zero");
  if (count > kMaxAckRanges) return Bad("too many ACK ranges");
  ack.ranges.clear();
  ack.ranges.push_back({static_cast<PacketNumber>(largest - first), static_cast<PacketNumber>(largest)});
  std::uint64_t smallest = largest - first;
  for (std::uint64_t i = 0; i < count; i++) {
    std::uint64_t gap, len;
    if (!r.Varint(gap) || !r.Varint(len)) return Bad("truncated ACK range");
    // The next range's top lies gap+2 below the current smallest, because adjacent ranges need at
    // least one missing packet between them.
    if (gap + 2 > smallest) return Bad("ACK range below zero");
    std::uint64_t hi = smallest - gap - 2;
    if (len > hi) return Bad("ACK range below zero");
    smallest = hi - len;
    ack.ranges.push_back({static_cast<PacketNumber>(smallest), static_cast<PacketNumber>(hi)});
  }
  // The wire delay is in units of 2^exp microseconds, so delay=1000 with exp=3 gives 8000 us.
  // Shifting back detects overflow, and the result is capped at 2^40 us.
  std::uint64_t scaled = exp >= 62 ? 0 : delay << exp;
  if (exp < 62 && (scaled >> exp) != delay) scaled = ~0ull;
  ack.delay = std::chrono::microseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(scaled, 1ull << 40)));
  ack.hasEcn = type == kAckEcn;
  if (ack.hasEcn) {
    if (!r.Varint(ack.ect0) || !r.Varint(ack.ect1) || !r.Varint(ack.ecnce)) return Bad("truncated ECN counts");
  } else {
    // The counts are zeroed so that a reused AckFrame keeps no ECN values from an earlier frame.
    ack.ect0 = ack.ect1 = ack.ecnce = 0;
  }
  return {};
}
}  // namespace

// The caller reuses f across frames, so each case sets only its own fields, and a field from an
// earlier frame stays set unless the new type overwrites it.
FrameParseError ParseFrame(Reader& r, Frame& f, AckFrame& ack, std::uint8_t exp) {
  if (!r.Varint(f.type)) return Bad("truncated frame type");
  std::uint64_t t = f.type;
  auto need = [&](bool ok, const char* why) -> FrameParseError { return ok ? FrameParseError{} : Bad(why); };
  switch (t) {
    case kPadding:
    case kPing:
    case kHandshakeDone:
      return {};
    case kAck:
    case kAckEcn:
      return ParseAck(r, t, ack, exp);
    case kResetStream:
      if (!r.Varint(f.streamId) || !r.Varint(f.errorCode) || !r.Varint(f.finalSize)) return Bad("truncated RESET_STREAM");
      return {};
    case kStopSending:
      return need(r.Varint(f.streamId) && r.Varint(f.errorCode), "truncated STOP_SENDING");
    case kCrypto: {
      std::uint64_t len;
      if (!r.Varint(f.offset) || !r.Varint(len)) return Bad("truncated CRYPTO");
      // CRYPTO offsets share the 2^62 varint bound. The check runs before the bytes are taken.
      if (f.offset + len > kMaxVarint) return Bad("CRYPTO beyond 2^62");
      if (!r.Bytes(len, f.data)) return Bad("truncated CRYPTO data");
      f.dataLen = len;
      return {};
    }
    case kNewToken: {
      std::uint64_t len;
      // A NEW_TOKEN frame with an empty token is refused as malformed.
      if (!r.Varint(len) || len == 0 || !r.Bytes(len, f.data)) return Bad("bad NEW_TOKEN");
      f.dataLen = len;
      return {};
    }
    case kMaxData:
    case kDataBlocked:
      return need(r.Varint(f.value), "truncated frame");
    case kMaxStreamData:
    case kStreamDataBlocked:
      return need(r.Varint(f.streamId) && r.Varint(f.value), "truncated frame");
    case kMaxStreamsBidi:
    case kMaxStreamsUni:
    case kStreamsBlockedBidi:
    case kStreamsBlockedUni:
      if (!r.Varint(f.value)) return Bad("truncated frame");
      // A stream count above 2^60 would let stream IDs pass 2^62.
      if (f.value > (1ull << 60)) return Bad("stream count above 2^60");
      return {};
    case kNewConnectionId: {
      std::uint8_t len;
      const std::uint8_t* p;
      if (!r.Varint(f.seq) || !r.Varint(f.retirePriorTo) || !r.U8(len)) return Bad("truncated NEW_CONNECTION_ID");
      if (len < 1 || len > kMaxCidLen) return Bad("bad connection ID length");
      // retirePriorTo may equal seq but not exceed it. The 16-byte reset token follows the
      // connection ID.
      if (f.retirePriorTo > f.seq) return Bad("retire prior to above sequence");
      if (!r.Bytes(len, p) || !r.Bytes(16, f.resetToken)) return Bad("truncated NEW_CONNECTION_ID");
      f.cid = ConnectionId(p, len);
      return {};
    }
    case kRetireConnectionId:
      return need(r.Varint(f.seq), "truncated RETIRE_CONNECTION_ID");
    case kPathChallenge:
    case kPathResponse:
      f.dataLen = 8;
      return need(r.Bytes(8, f.data), "truncated path frame");
    case kConnectionCloseTransport:
    case kConnectionCloseApp: {
      std::uint64_t len;
      if (!r.Varint(f.errorCode)) return Bad("truncated CONNECTION_CLOSE");
      if (t == kConnectionCloseTransport && !r.Varint(f.frameType)) return Bad("truncated CONNECTION_CLOSE");
      if (!r.Varint(len) || !r.Bytes(len, f.data)) return Bad("truncated CONNECTION_CLOSE reason");
      f.dataLen = len;
      return {};
    }
    case kDatagram:
    case kDatagramLen: {
      // Without a length field, the DATAGRAM takes every byte left in the packet.
      std::uint64_t len = r.Left();
      if (t == kDatagramLen && !r.Varint(len)) return Bad("truncated DATAGRAM");
      if (!r.Bytes(len, f.data)) return Bad("truncated DATAGRAM");
      f.dataLen = len;
      return {};
    }
    default:
      break;
  }
  // STREAM types 0x08 to 0x0f carry three flag bits. For example, 0x0e has OFF and LEN but no FIN,
  // and without LEN the data runs to the end of the packet.
  if (t >= 0x08 && t <= 0x0f) {
    if (!r.Varint(f.streamId)) return Bad("truncated STREAM");
    f.offset = 0;
    if ((t & 0x04) && !r.Varint(f.offset)) return Bad("truncated STREAM");
    std::uint64_t len = r.Left();
    if ((t & 0x02) && !r.Varint(len)) return Bad("truncated STREAM");
    if (!r.Bytes(len, f.data)) return Bad("truncated STREAM data");
    f.dataLen = len;
    f.fin = (t & 0x01) != 0;
    // An end past 2^62 is reported as a flow-control error, not an encoding error.
    if (f.offset + len > kMaxVarint) return {kFlowControlError, "STREAM beyond 2^62"};
    if (f.streamId >= kStreamIdLimit) return Bad("bad stream ID");
    return {};
  }
  return Bad("unknown frame type");
}

// Only PADDING, ACK and CONNECTION_CLOSE are treated as not eliciting an ACK; every other type,
// unknown ones included, returns true.
bool IsAckEliciting(std::uint64_t t) {
  return t != kPadding && t != kAck && t != kAckEcn && t != kConnectionCloseTransport && t != kConnectionCloseApp;
}

bool AllowedInHandshakeSpaces(std::uint64_t t) {
  return t == kPadding || t == kPing || t == kAck || t == kAckEcn || t == kCrypto || t == kConnectionCloseTransport;
}

// The ACK delay is shifted down by exp, the inverse of ParseAck's scaling.
void WriteAckFrame(Writer& w, const AckFrame& ack, std::uint8_t exp, std::size_t maxLen) {
  // Newest ranges first; ranges that would not fit maxLen are left out.
  const auto& rs = ack.ranges;
  if (rs.empty()) return;
  std::uint64_t delay = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(ack.delay).count()) >> exp;
  std::uint64_t largest = static_cast<std::uint64_t>(rs[0].largest);
  std::size_t base = 1 + VarintLen(largest) + VarintLen(delay) + VarintLen(rs[0].largest - rs[0].smallest);
  if (ack.hasEcn) base += VarintLen(ack.ect0) + VarintLen(ack.ect1) + VarintLen(ack.ecnce);
  // The extra byte is the range-count varint, and it starts as one byte.
  std::size_t used = base + 1;
  std::size_t n = 1;
  // The loop stops at the first range that would overflow maxLen, so the frame always keeps a
  // contiguous newest prefix of ranges.
  for (; n < rs.size() && n <= kMaxAckRanges; n++) {
    std::size_t add = VarintLen(rs[n - 1].smallest - rs[n].largest - 2) + VarintLen(rs[n].largest - rs[n].smallest);
    // One more byte is reserved once the count nears 63, the largest value a one-byte varint
    // holds.
    if (used + add + (n >= 63 ? 1 : 0) > maxLen) break;
    used += add;
  }
  w.Varint(ack.hasEcn ? kAckEcn : kAck);
  w.Varint(largest);
  w.Varint(delay);
  w.Varint(n - 1);
  w.Varint(static_cast<std::uint64_t>(rs[0].largest - rs[0].smallest));
  for (std::size_t i = 1; i < n; i++) {
    w.Varint(static_cast<std::uint64_t>(rs[i - 1].smallest - rs[i].largest - 2));
    w.Varint(static_cast<std::uint64_t>(rs[i].largest - rs[i].smallest));
  }
  if (ack.hasEcn) {
    w.Varint(ack.ect0);
    w.Varint(ack.ect1);
    w.Varint(ack.ecnce);
  }
}

std::size_t StreamFrameOverhead(std::uint64_t id, std::uint64_t offset, std::size_t len) {
  // Assumes the length field is present and the type fits one byte. An offset of zero adds
  // nothing, since the OFF bit is then left clear.
  return 1 + VarintLen(id) + (offset ? VarintLen(offset) : 0) + VarintLen(len);
}

void WriteStreamFrame(Writer& w, std::uint64_t id, std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                      bool fin, bool withLength) {
  // This builds the STREAM type from its flag bits, e.g. offset 100 with length and no FIN gives
  // 0x0e.
  std::uint8_t t = 0x08 | (offset ? 0x04 : 0) | (withLength ? 0x02 : 0) | (fin ? 0x01 : 0);
  w.U8(t);
  w.Varint(id);
  if (offset) w.Varint(offset);
  if (withLength) w.Varint(len);
  w.Bytes(data, len);
}

void WriteCryptoFrame(Writer& w, std::uint64_t offset, const std::uint8_t* data, std::size_t len) {
  w.Varint(kCrypto);
  w.Varint(offset);
  w.Varint(len);
  w.Bytes(data, len);
}

void WriteResetStream(Writer& w, std::uint64_t id, std::uint64_t code, std::uint64_t finalSize) {
  w.Varint(kResetStream);
  w.Varint(id);
  w.Varint(code);
  w.Varint(finalSize);
}

void WriteStopSending(Writer& w, std::uint64_t id, std::uint64_t code) {
  w.Varint(kStopSending);
  w.Varint(id);
  w.Varint(code);
}

void WriteMaxData(Writer& w, std::uint64_t v) {
  w.Varint(kMaxData);
  w.Varint(v);
}

void WriteMaxStreamData(Writer& w, std::uint64_t id, std::uint64_t v) {
  w.Varint(kMaxStreamData);
  w.Varint(id);
  w.Varint(v);
}

void WriteMaxStreams(Writer& w, bool bidi, std::uint64_t v) {
  w.Varint(bidi ? kMaxStreamsBidi : kMaxStreamsUni);
  w.Varint(v);
}

void WriteDataBlocked(Writer& w, std::uint64_t v) {
  w.Varint(kDataBlocked);
  w.Varint(v);
}

void WriteStreamDataBlocked(Writer& w, std::uint64_t id, std::uint64_t v) {
  w.Varint(kStreamDataBlocked);
  w.Varint(id);
  w.Varint(v);
}

void WriteStreamsBlocked(Writer& w, bool bidi, std::uint64_t v) {
  w.Varint(bidi ? kStreamsBlockedBidi : kStreamsBlockedUni);
  w.Varint(v);
}

void WriteNewConnectionId(Writer& w, std::uint64_t seq, std::uint64_t retirePriorTo, const ConnectionId& cid,
                          const std::uint8_t token[16]) {
  w.Varint(kNewConnectionId);
  w.Varint(seq);
  w.Varint(retirePriorTo);
  w.U8(cid.len);
  w.Bytes(cid.b, cid.len);
  w.Bytes(token, 16);
}

void WriteRetireConnectionId(Writer& w, std::uint64_t seq) {
  w.Varint(kRetireConnectionId);
  w.Varint(seq);
}

void WritePathFrame(Writer& w, bool response, const std::uint8_t data[8]) {
  w.Varint(response ? kPathResponse : kPathChallenge);
  w.Bytes(data, 8);
}

void WriteConnectionClose(Writer& w, bool app, std::uint64_t code, std::uint64_t frameType, const char* reason,
                          std::size_t reasonLen) {
  w.Varint(app ? kConnectionCloseApp : kConnectionCloseTransport);
  w.Varint(code);
  // Only the transport variant carries the type of the frame that caused the close.
  if (!app) w.Varint(frameType);
  w.Varint(reasonLen);
  w.Bytes(reason, reasonLen);
}

void WriteNewToken(Writer& w, const std::uint8_t* token, std::size_t len) {
  w.Varint(kNewToken);
  w.Varint(len);
  w.Bytes(token, len);
}

void WriteDatagramFrame(Writer& w, const std::uint8_t* data, std::size_t len, bool withLength) {
  w.Varint(withLength ? kDatagramLen : kDatagram);
  // Without a length, the datagram must be the packet's last frame.
  if (withLength) w.Varint(len);
  w.Bytes(data, len);
}

}  // namespace lk::quic
