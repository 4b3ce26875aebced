/*
 * Builds and reads the packet-information control messages that pin a reply's source address. V4
 * and V6 pack one message into the zeroed, aligned buffer of a PathSource through Message. String
 * renders that message for logs. DestinationOf scans a received msghdr and uses the first
 * packet-info message of the right length, reporting wrong-length ones once per address family.
 */
#include "quic/packet_info.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>

namespace lk::quic {

namespace {

std::atomic<bool> reportedV4{false}, reportedV6{false};

void ReportWrongLength(bool v6, const cmsghdr* c) {
  // exchange returns the previous flag, so only the first wrong-length message of each family is
  // printed until ResetPacketInfoReports clears both flags.
  if ((v6 ? reportedV6 : reportedV4).exchange(true)) return;
  // The payload is what follows the header; a cmsg_len no larger than the header gives 0 bytes and
  // an empty hex string.
  std::size_t n = c->cmsg_len > CMSG_LEN(0) ? c->cmsg_len - CMSG_LEN(0) : 0;
  // The message lies within the control buffer the kernel filled; its
  // length is bounded by that buffer's.
  const auto* d = CMSG_DATA(c);
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  // Each byte becomes two digits, high nibble first: 0x3a prints as "3a".
  for (std::size_t i = 0; i < n; i++) {
    hex += kDigits[d[i] >> 4];
    hex += kDigits[d[i] & 15];
  }
  std::fprintf(stderr, "Received %s packet info control message of unexpected length %zu: %s\n",
               v6 ? "IPv6" : "IPv4", n, hex.c_str());
}

}  // namespace

PathSource PathSource::Message(int level, int type, const void* info, std::size_t size) {
  PathSource l;
  auto* c = reinterpret_cast<cmsghdr*>(l.ctrl_);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(size);
  std::memcpy(CMSG_DATA(c), info, size);
  // len_ is the padded CMSG_SPACE size that sendmsg's control length takes; since ctrl_ starts
  // zeroed, the padding is zero too and operator== compares deterministically.
  l.len_ = static_cast<std::uint8_t>(CMSG_SPACE(size));
  return l;
}

PathSource PathSource::V4(const in_addr& addr) {
  in_pktinfo pi{};
  pi.ipi_spec_dst = addr;
  return Message(IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi);
}

PathSource PathSource::V6(const in6_addr& addr, unsigned ifindex) {
  in6_pktinfo pi{};
  pi.ipi6_addr = addr;
  // Only a link-local address keeps the interface; 0 leaves it to the routes.
  pi.ipi6_ifindex = IN6_IS_ADDR_LINKLOCAL(&addr) ? ifindex : 0;
  return Message(IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
}

std::string PathSource::String() const {
  if (!Known()) return "";
  const auto* c = reinterpret_cast<const cmsghdr*>(ctrl_);
  char buf[INET6_ADDRSTRLEN] = {};
  // Only V4 and V6 build messages, so any level other than IPPROTO_IP is read as IPv6.
  if (c->cmsg_level == IPPROTO_IP) {
    in_pktinfo pi;
    std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
    inet_ntop(AF_INET, &pi.ipi_spec_dst, buf, sizeof buf);
    return buf;
  }
  in6_pktinfo pi;
  std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
  inet_ntop(AF_INET6, &pi.ipi6_addr, buf, sizeof buf);
  std::string s = buf;
  // A nonzero interface becomes a zone suffix: fe80::1 on interface 2 gives "fe80::1%2".
  if (pi.ipi6_ifindex) s += "%" + std::to_string(pi.ipi6_ifindex);
  return s;
}

PathSource DestinationOf(msghdr& m) {
  // A wrong-length message is skipped rather than ending the scan, so a later well-formed one can
  // still be used.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      if (c->cmsg_len != CMSG_LEN(sizeof(in_pktinfo))) {
        ReportWrongLength(false, c);
        continue;
      }
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // The kernel's own choice of the reply source: the destination of a
      // unicast datagram, the interface's address for a broadcast one.
      if (pi.ipi_spec_dst.s_addr == htonl(INADDR_ANY)) return {};
      return PathSource::V4(pi.ipi_spec_dst);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      if (c->cmsg_len != CMSG_LEN(sizeof(in6_pktinfo))) {
        ReportWrongLength(true, c);
        continue;
      }
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      // No reply can leave from a multicast address: the kernel chooses.
      if (IN6_IS_ADDR_MULTICAST(&pi.ipi6_addr) || IN6_IS_ADDR_UNSPECIFIED(&pi.ipi6_addr)) return {};
      return PathSource::V6(pi.ipi6_addr, pi.ipi6_ifindex);
    }
  }
  // No usable packet information: unknown, and the kernel chooses the source.
  return {};
}

void ResetPacketInfoReports() {
  reportedV4 = false;
  reportedV6 = false;
}

}  // namespace lk::quic
