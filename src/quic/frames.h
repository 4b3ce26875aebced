#pragma once
// QUIC frames (RFC 9000 section 19, RFC 9221 DATAGRAM). A parsed frame points
// into the packet's plaintext; nothing is copied or allocated except the ACK
// ranges, which go into a caller-owned AckFrame whose capacity is reused.
#include <cstddef>
#include <cstdint>

#include "quic/ack_frame.h"
#include "quic/packet.h"
#include "quic/wire.h"

namespace lk::quic {

enum FrameType : std::uint64_t {
  kPadding = 0x00,
  kPing = 0x01,
  kAck = 0x02,
  kAckEcn = 0x03,
  kResetStream = 0x04,
  kStopSending = 0x05,
  kCrypto = 0x06,
  kNewToken = 0x07,
  kStream = 0x08,  // 0x08..0x0f: OFF 0x04, LEN 0x02, FIN 0x01
  kMaxData = 0x10,
  kMaxStreamData = 0x11,
  kMaxStreamsBidi = 0x12,
  kMaxStreamsUni = 0x13,
  kDataBlocked = 0x14,
  kStreamDataBlocked = 0x15,
  kStreamsBlockedBidi = 0x16,
  kStreamsBlockedUni = 0x17,
  kNewConnectionId = 0x18,
  kRetireConnectionId = 0x19,
  kPathChallenge = 0x1a,
  kPathResponse = 0x1b,
  kConnectionCloseTransport = 0x1c,
  kConnectionCloseApp = 0x1d,
  kHandshakeDone = 0x1e,
  kDatagram = 0x30,
  kDatagramLen = 0x31,
};

// Transport error codes (RFC 9000 section 20.1).
enum TransportErrorCode : std::uint64_t {
  kNoError = 0x0,
  kInternalError = 0x1,
  kConnectionRefused = 0x2,
  kFlowControlError = 0x3,
  kStreamLimitError = 0x4,
  kStreamStateError = 0x5,
  kFinalSizeError = 0x6,
  kFrameEncodingError = 0x7,
  kTransportParameterError = 0x8,
  kConnectionIdLimitError = 0x9,
  kProtocolViolation = 0xa,
  kInvalidToken = 0xb,
  kApplicationError = 0xc,
  kCryptoBufferExceeded = 0xd,
  kKeyUpdateError = 0xe,
  kAeadLimitReached = 0xf,
  kNoViablePath = 0x10,
  kCryptoErrorBase = 0x100,
};

constexpr std::size_t kMaxAckRanges = 256;  // more in one received ACK is refused

struct Frame {
  std::uint64_t type = 0;
  std::uint64_t streamId = 0;
  std::uint64_t offset = 0;
  std::uint64_t errorCode = 0;
  std::uint64_t finalSize = 0;  // RESET_STREAM
  std::uint64_t value = 0;      // MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, *_BLOCKED
  std::uint64_t seq = 0;        // NEW/RETIRE_CONNECTION_ID
  std::uint64_t retirePriorTo = 0;
  std::uint64_t frameType = 0;  // CONNECTION_CLOSE (transport)
  bool fin = false;
  const std::uint8_t* data = nullptr;  // STREAM, CRYPTO, NEW_TOKEN, DATAGRAM, reason, path data
  std::size_t dataLen = 0;
  ConnectionId cid;
  const std::uint8_t* resetToken = nullptr;  // 16 bytes
};

struct FrameParseError {
  std::uint64_t code = 0;
  const char* reason = nullptr;
  explicit operator bool() const { return reason != nullptr; }
};

// Parses one frame. ACK frames fill ack (ranges highest first); the delay is
// scaled by ackDelayExponent.
FrameParseError ParseFrame(Reader& r, Frame& f, AckFrame& ack, std::uint8_t ackDelayExponent);

bool IsAckEliciting(std::uint64_t type);
// Frames allowed in Initial and Handshake packets (RFC 9000 table 3).
bool AllowedInHandshakeSpaces(std::uint64_t type);

// Encoders. Each returns false when the frame does not fit (the writer is then
// not ok). Sizes let the packet builder plan.
void WriteAckFrame(Writer& w, const AckFrame& ack, std::uint8_t ackDelayExponent, std::size_t maxLen);
std::size_t StreamFrameOverhead(std::uint64_t id, std::uint64_t offset, std::size_t len);
void WriteStreamFrame(Writer& w, std::uint64_t id, std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                      bool fin, bool withLength);
void WriteCryptoFrame(Writer& w, std::uint64_t offset, const std::uint8_t* data, std::size_t len);
void WriteResetStream(Writer& w, std::uint64_t id, std::uint64_t code, std::uint64_t finalSize);
void WriteStopSending(Writer& w, std::uint64_t id, std::uint64_t code);
void WriteMaxData(Writer& w, std::uint64_t v);
void WriteMaxStreamData(Writer& w, std::uint64_t id, std::uint64_t v);
void WriteMaxStreams(Writer& w, bool bidi, std::uint64_t v);
void WriteDataBlocked(Writer& w, std::uint64_t v);
void WriteStreamDataBlocked(Writer& w, std::uint64_t id, std::uint64_t v);
void WriteStreamsBlocked(Writer& w, bool bidi, std::uint64_t v);
void WriteNewConnectionId(Writer& w, std::uint64_t seq, std::uint64_t retirePriorTo, const ConnectionId& cid,
                          const std::uint8_t token[16]);
void WriteRetireConnectionId(Writer& w, std::uint64_t seq);
void WritePathFrame(Writer& w, bool response, const std::uint8_t data[8]);
void WriteConnectionClose(Writer& w, bool app, std::uint64_t code, std::uint64_t frameType, const char* reason,
                          std::size_t reasonLen);
void WriteNewToken(Writer& w, const std::uint8_t* token, std::size_t len);
void WriteDatagramFrame(Writer& w, const std::uint8_t* data, std::size_t len, bool withLength);

}  // namespace lk::quic
