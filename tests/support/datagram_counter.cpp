/*
 * Counts UDP datagrams on one port by the destination address the kernel reports, with a
 * background reader thread; a short receive timeout lets it notice stop_, and the count map is
 * shared with readers under mu_.
 */
#include "support/datagram_counter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace lk::test {

DatagramCounter::~DatagramCounter() {
  // stop_ is set before the join so the reader leaves within one 50 ms timeout, and the socket is
  // closed only once the thread is done with it.
  stop_ = true;
  if (t_.joinable()) t_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool DatagramCounter::open() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // IP_PKTINFO makes each received message carry the address it was sent to as ancillary data.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  // The reader wakes this often to notice stop_.
  timeval tv{0, 50000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  t_ = std::thread([this] { run(); });
  return true;
}

std::map<std::string, int> DatagramCounter::byDestination() {
  std::lock_guard lock(mu_);
  return counts_;
}

int DatagramCounter::total() {
  int n = 0;
  for (const auto& [dst, k] : byDestination()) n += k;
  return n;
}

void DatagramCounter::run() {
  while (!stop_) {
    char buf[2048];
    char ctrl[256];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    // Timeouts and other receive errors just loop back to check stop_.
    if (::recvmsg(fd_, &m, 0) < 0) continue;
    std::string dst = "?";
    // Without an IP_PKTINFO message, the destination stays "?".
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &pi.ipi_addr, text, sizeof text);
      dst = text;
    }
    std::lock_guard lock(mu_);
    ++counts_[dst];
  }
}

}  // namespace lk::test
