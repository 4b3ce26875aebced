#pragma once
// The control message that opens every forwarding stream, one per direction:
// a 4-byte big-endian length L (1 to 4096) and L bytes of compact JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "talvocore/forward/stream_io.h"

namespace lk::forward {

// Frame types.
inline constexpr std::string_view kTypeOpen = "open";
inline constexpr std::string_view kTypeOK = "ok";
inline constexpr std::string_view kTypeError = "error";

// UDP modes.
inline constexpr std::string_view kModeFramed = "framed";
inline constexpr std::string_view kModeDatagram = "datagram";

// Error words a service answers with.
inline constexpr std::string_view kErrInvalidRequest = "invalid request";
inline constexpr std::string_view kErrNotAuthorized = "service not authorized";
inline constexpr std::string_view kErrUnavailable = "service unavailable";
inline constexpr std::string_view kErrSessionLimit = "session limit reached";

// Longest service_id and error texts a reader accepts, in bytes.
inline constexpr std::size_t kMaxServiceIDBytes = 128;
inline constexpr std::size_t kMaxErrorBytes = 512;

// JSON members in this order: version, type, service_id, error, mode, flow_id.
// Every member but version and type is left out when empty or 0.
struct controlFrame {
  std::int64_t Version = 0;
  std::string Type;
  std::string ServiceID;
  std::string Error;
  std::string Mode;
  std::uint64_t FlowID = 0;

  bool operator==(const controlFrame&) const = default;
};

// The JSON text of a frame as written (version always 1).
std::string encodeControl(const controlFrame& frame);

// Writes the frame with version 1. A JSON text longer than 4096 bytes fails with
// "control message too large" before anything is written.
lk::Error writeControl(const WriteFn& write, const controlFrame& frame);

// Reads one control message: 4 + at most 4096 bytes. Fails with "invalid
// control frame size %d", a read or JSON error, or "invalid control frame
// version or fields". The type is left for the caller to check. After a
// failure the stream position is undefined and the stream must be ended.
Result<controlFrame> readControl(const ReadFn& read);

// Decodes and checks the JSON text of one control message.
Result<controlFrame> decodeControl(std::string_view json);

}  // namespace lk::forward
