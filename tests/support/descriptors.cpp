/*
 * Fills the descriptor table by lowering the soft limit and opening /dev/null until open fails,
 * then closes `spare` of them; the destructor closes the rest and restores the saved limit.
 */
#include "support/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace lk::test {

NoDescriptorsLeft::NoDescriptorsLeft(int spare) {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  int highest = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  }
  rlimit low = saved_;
  // With 10 as the highest open descriptor, the cap becomes 74 unless the saved soft limit is
  // lower.
  low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 64);
  ::setrlimit(RLIMIT_NOFILE, &low);
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      exhausted_ = errno == EMFILE;
      break;
    }
    fds_.push_back(fd);
  }
  for (int i = 0; i < spare && !fds_.empty(); ++i) {
    ::close(fds_.back());
    fds_.pop_back();
  }
}

NoDescriptorsLeft::~NoDescriptorsLeft() {
  for (int fd : fds_) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace lk::test
