#include "connect/common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "base/text.h"

namespace lk::connect {
namespace {
std::atomic<int> gLogFd{-1};
}

bool logOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  int old = gLogFd.exchange(fd);
  if (old >= 0) ::close(old);
  return true;
}

void logClose() {
  int fd = gLogFd.exchange(-1);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string logStamp(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  return buf;
}

void logLine(std::string_view message) {
  int fd = gLogFd.load();
  if (fd < 0) return;
  std::string line = logStamp(static_cast<long long>(std::time(nullptr)));
  line += ' ';
  // Names and errors from servers, peers and the page are part of messages;
  // none of them may end the line and forge the next one.
  line.append(oneLine(message));
  line += '\n';
  // One write per line: O_APPEND keeps concurrent lines whole.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
}

}  // namespace lk::connect
