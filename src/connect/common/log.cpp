#include "connect/common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "base/text.h"
#include "connect/common/log_repeats.h"

namespace lk::connect {
namespace {

struct LogState {
  std::mutex mu;
  std::string path;
  int fd = -1;
  LogRepeats repeats;
};

// Never destroyed: a thread that ends the process may still log while static
// objects are being torn down.
LogState& logState() {
  static LogState* s = new LogState;
  return *s;
}

int openLogFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Makes room for `more` bytes: when the open file would pass the cap, it
// becomes "connect.log.1" and a fresh file is opened. Runs under the lock.
void rotateIfFull(LogState& s, std::size_t more) {
  struct stat cur{};
  if (::fstat(s.fd, &cur) != 0 || cur.st_size == 0 ||
      cur.st_size + static_cast<std::int64_t>(more) <= kLogCapBytes) {
    return;
  }
  // Another instance writing the same log may have rotated it already: then
  // the path names its fresh file, which only needs opening.
  struct stat named{};
  bool same = ::stat(s.path.c_str(), &named) == 0 && named.st_dev == cur.st_dev && named.st_ino == cur.st_ino;
  if (same && ::rename(s.path.c_str(), (s.path + ".1").c_str()) != 0) return;  // keep writing where we are
  int fd = openLogFile(s.path);
  if (fd < 0) return;  // the old file, renamed, still takes the lines
  ::close(s.fd);
  s.fd = fd;
}

void appendLine(std::string& out, long long when, std::string_view text) {
  out += logStamp(when);
  out += ' ';
  out.append(text);
  out += '\n';
}

void writeAll(int fd, const std::string& text) {
  // One write per call: O_APPEND keeps concurrent lines whole.
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
}

void flushRepeats(LogState& s) {
  auto step = s.repeats.flush();
  if (step.held == 0) return;
  std::string out;
  appendLine(out, step.heldAt, repeatSummary(step.held));
  rotateIfFull(s, out.size());
  writeAll(s.fd, out);
}

}  // namespace

bool logOpen(const std::string& path) {
  int fd = openLogFile(path);
  if (fd < 0) return false;
  LogState& s = logState();
  std::lock_guard lk(s.mu);
  if (s.fd >= 0) {
    flushRepeats(s);
    ::close(s.fd);
  }
  s.repeats = LogRepeats{};
  s.path = path;
  s.fd = fd;
  // A log left at the cap by an earlier run is rotated before it grows.
  rotateIfFull(s, 1);
  return true;
}

void logClose() {
  LogState& s = logState();
  std::lock_guard lk(s.mu);
  if (s.fd < 0) return;
  flushRepeats(s);
  ::fsync(s.fd);
  ::close(s.fd);
  s.fd = -1;
  s.repeats = LogRepeats{};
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
  // Names and errors from servers, peers and the page are part of messages;
  // none of them may end the line and forge the next one.
  std::string text = oneLine(message);
  long long now = static_cast<long long>(std::time(nullptr));
  LogState& s = logState();
  std::lock_guard lk(s.mu);
  if (s.fd < 0) return;
  auto step = s.repeats.take(text, now);
  if (!step.write) return;
  std::string out;
  if (step.held > 0) appendLine(out, step.heldAt, repeatSummary(step.held));
  appendLine(out, now, text);
  rotateIfFull(s, out.size());
  writeAll(s.fd, out);
}

}  // namespace lk::connect
