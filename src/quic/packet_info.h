#pragma once
// The local side of a path on a socket bound to every address: the address a
// peer's datagrams reached and the interface they came in on, which the
// kernel reports with each datagram (IP_PKTINFO, IPV6_PKTINFO). Replies to
// that peer leave from the same address; left to its routes, the kernel would
// pick the source itself, and on a machine with several addresses a peer (or
// a NAT or firewall on the way) drops answers from an address it never sent to.
//
// A PathSource holds the control message that sets the source on sending,
// made once when a path's local side is learnt: sending only copies it.
// IPv4 pins the address alone and lets the routes choose the interface; IPv6
// also pins the interface for a link-local address, whose scope it is.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace lk::quic {

class PathSource {
 public:
  PathSource() = default;
  static PathSource V4(const in_addr& addr);
  static PathSource V6(const in6_addr& addr, unsigned ifindex);

  // Unknown: the socket is bound to one address, or the datagram came without
  // packet information; the kernel then chooses the source.
  bool Known() const { return len_ != 0; }
  // The control message for sendmsg; ControlLen() is 0 when unknown.
  const std::uint8_t* Control() const { return ctrl_; }
  std::size_t ControlLen() const { return len_; }
  // "10.0.0.2", "fe80::1%2"; empty when unknown.
  std::string String() const;

  bool operator==(const PathSource& o) const { return len_ == o.len_ && std::memcmp(ctrl_, o.ctrl_, len_) == 0; }
  bool operator!=(const PathSource& o) const { return !(*this == o); }

  // Room for the larger of the two messages.
  static constexpr std::size_t kCap = CMSG_SPACE(sizeof(in6_pktinfo));

 private:
  // One control message of the given level and type carrying info.
  static PathSource Message(int level, int type, const void* info, std::size_t size);
  alignas(cmsghdr) std::uint8_t ctrl_[kCap] = {};
  std::uint8_t len_ = 0;
};

// The destination of a received datagram, from its control messages. A
// packet-information message of the wrong length is skipped and reported on
// standard error, once per process and address family, with its bytes in
// hexadecimal.
PathSource DestinationOf(msghdr& m);

// Lets the wrong-length reports be made again (tests).
void ResetPacketInfoReports();

}  // namespace lk::quic
