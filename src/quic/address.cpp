/*
 * Converts between socket addresses and "host:port" text, for IPv4 and bracketed IPv6 literals
 * only. ParseAddr fills a zeroed sockaddr_storage, and AddrString prints the same two forms back.
 * SameAddr compares only family, address and port, so other IPv6 fields such as scope or flow
 * label are ignored.
 */
#include "quic/address.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace lk::quic {

bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  // Any family other than AF_INET is compared as IPv6.
  auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
  auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

std::string AddrString(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(s->sin_port));
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(&a);
  inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
  // Brackets keep the port's colon apart from the address's colons, as in [::1]:443.
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(s->sin6_port));
}

bool ParseAddr(const std::string& hp, sockaddr_storage& out, std::string* err) {
  std::memset(&out, 0, sizeof out);
  std::string host, port;
  if (!hp.empty() && hp[0] == '[') {
    auto e = hp.find(']');
    // The closing bracket must be followed directly by ':'. For example, "[::1]:443" splits into
    // host "::1" and port "443".
    if (e == std::string::npos || e + 1 >= hp.size() || hp[e + 1] != ':') {
      if (err) *err = "bad address " + hp;
      return false;
    }
    host = hp.substr(1, e - 1);
    port = hp.substr(e + 2);
  } else {
    // The split is at the last colon. An unbracketed "::1" becomes host ":" and port "1", then
    // fails as an IP address below.
    auto c = hp.rfind(':');
    if (c == std::string::npos) {
      if (err) *err = "bad address " + hp;
      return false;
    }
    host = hp.substr(0, c);
    port = hp.substr(c + 1);
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // Empty ports, trailing characters and values above 65535 are refused.
  if (port.empty() || *end || p < 0 || p > 65535) {
    if (err) *err = "bad port in " + hp;
    return false;
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
  // No name lookup is done: the host must be a numeric literal, and IPv4 is tried before IPv6.
  if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<std::uint16_t>(p));
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<std::uint16_t>(p));
    return true;
  }
  if (err) *err = "bad IP address " + host;
  return false;
}

}  // namespace lk::quic
