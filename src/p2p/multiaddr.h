#pragma once
// Multiaddrs: self-describing addresses, a sequence of (protocol, value)
// components, in the binary form (uvarint code, value) and the text form
// "/ip4/192.0.2.1/udp/4001/quic-v1/p2p/12D3KooW...".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace lk::p2p {

namespace proto {
constexpr std::uint32_t IP4 = 4, TCP = 6, DCCP = 33, IP6 = 41, IP6Zone = 42, IPCIDR = 43, DNS = 53, DNS4 = 54,
                        DNS6 = 55, DNSAddr = 56, SCTP = 132, UDP = 273, WebRTCDirect = 280, WebRTC = 281,
                        P2PCircuit = 290, UDT = 301, UTP = 302, P2P = 421, HTTPS = 443, TLS = 448, SNI = 449,
                        Noise = 454, QUIC = 460, QUICV1 = 461, WebTransport = 465, CertHash = 466, WS = 477,
                        WSS = 478, HTTP = 480;
}  // namespace proto

struct Component {
  std::uint32_t code = 0;
  std::string_view name;  // canonical text name ("p2p", never "ipfs")
  Bytes value;            // binary value (empty for protocols without one)
  std::string text() const;       // "/name" or "/name/value"
  std::string valueText() const;  // the value in text form ("" when none)
};

// Bounds on what we accept from outside. The text bound is above the longest
// text of any address within the binary bound (at most 7 characters a byte,
// "/webrtc-direct"), so every address we accept prints to text we accept.
constexpr std::size_t kMaxMultiaddrBytes = 1024;
constexpr std::size_t kMaxMultiaddrText = 8192;

class Multiaddr {
 public:
  Multiaddr() = default;
  static Result<Multiaddr> parse(std::string_view text);
  static Result<Multiaddr> fromBytes(ByteView bytes);

  const Bytes& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  std::string toString() const;
  std::vector<Component> components() const;
  std::optional<Component> last() const;
  // The value of the first component with this code.
  std::optional<Bytes> valueFor(std::uint32_t code) const;
  bool has(std::uint32_t code) const;
  // This address followed by other.
  Multiaddr encapsulate(const Multiaddr& other) const;
  // Everything before the last component (empty for a one-component address).
  Multiaddr withoutLast() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend auto operator<=>(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit Multiaddr(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;  // always a valid encoding
};

}  // namespace lk::p2p
