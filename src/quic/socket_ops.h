#pragma once
// The socket and wait calls an endpoint makes, replaceable so that tests can inject
// errno values and buffer limits. Each behaves like the system call it names
// (-1 with errno set on failure).
#include <sys/epoll.h>
#include <sys/socket.h>

#include <functional>

namespace lk::quic {

struct SocketOps {
  std::function<ssize_t(int fd, const msghdr* m, int flags)> sendmsg = [](int fd, const msghdr* m, int flags) {
    return ::sendmsg(fd, m, flags);
  };
  std::function<int(int fd, mmsghdr* v, unsigned n, int flags)> recvmmsg = [](int fd, mmsghdr* v, unsigned n, int flags) {
    return ::recvmmsg(fd, v, n, flags, nullptr);
  };
  std::function<int(int fd, int level, int opt, void* v, socklen_t* len)> getsockopt =
      [](int fd, int level, int opt, void* v, socklen_t* len) { return ::getsockopt(fd, level, opt, v, len); };
  std::function<int(int fd, int level, int opt, const void* v, socklen_t len)> setsockopt =
      [](int fd, int level, int opt, const void* v, socklen_t len) { return ::setsockopt(fd, level, opt, v, len); };
  // The loop's wait, when the system has it (else the endpoint uses a timerfd).
  std::function<int(int epfd, epoll_event* evs, int max, const timespec* timeout)> epollPwait2 =
      [](int epfd, epoll_event* evs, int max, const timespec* timeout) {
        return ::epoll_pwait2(epfd, evs, max, timeout, nullptr);
      };
};

}  // namespace lk::quic
