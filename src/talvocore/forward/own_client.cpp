/*
 * Decides whether an accepted connection came from this process. It lists the process's open
 * descriptors and compares each socket's own and peer addresses, crossed over, with the
 * connection's addresses. Entries are read one at a time and the scan stops at the first match.
 */
#include "talvocore/forward/own_client.h"

#include <dirent.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace lk::forward {
namespace {

// Compares only the family, length, port and address. IPv6 flow info and scope ID are ignored. Any
// family other than IPv4 or IPv6 never matches.
bool sameAddr(const sockaddr_storage& a, socklen_t alen, const SockAddr& b) {
  if (a.ss_family != b.ss.ss_family || alen != b.len) return false;
  if (a.ss_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b.ss);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(&b.ss);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// If getsockname fails, for example on a descriptor that is not a socket or was closed meanwhile,
// the result is simply no match. getpeername is called only once the own address has matched.
bool isPeer(int fd, const SockAddr& local, const SockAddr& remote) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || !sameAddr(ss, len, remote)) return false;
  ss = {};
  len = sizeof ss;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && sameAddr(ss, len, local);
}

}  // namespace

bool fromThisProcess(const SockAddr& local, const SockAddr& remote) {
  // An empty address cannot be compared, so the answer is no.
  if (local.len == 0 || remote.len == 0) return false;
  // Linux lists the process's descriptors in /proc, the BSDs in /dev/fd.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) d = ::opendir("/dev/fd");
  if (!d) return false;
  // The listing's own descriptor is skipped, since it is the directory being read.
  const int own = ::dirfd(d);
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Names such as "." and "..", and anything else that is not wholly decimal digits, are
    // skipped.
    if (end == e->d_name || *end != '\0' || fd < 0 || fd == own) continue;
    found = isPeer(static_cast<int>(fd), local, remote);
  }
  ::closedir(d);
  return found;
}

}  // namespace lk::forward
