#pragma once
// Stream protocol IDs and size limits shared by both ends of a forward.
#include <cstddef>
#include <string_view>

namespace lk::forward {

// One forwarded TCP connection per stream.
inline constexpr std::string_view kProtocolTCP = "/talvo-core/forward/tcp/1.0.0";
// One forwarded UDP flow per stream: framed packets, or the control channel of
// a datagram flow.
inline constexpr std::string_view kProtocolUDP = "/talvo-core/forward/udp/1.0.0";

// Largest JSON text of a control message.
inline constexpr std::size_t kMaxControlFrameSize = 4096;
// Largest UDP payload, framed or in a datagram (the IPv4 UDP maximum).
inline constexpr std::size_t kMaxUDPPayload = 65507;

}  // namespace lk::forward
