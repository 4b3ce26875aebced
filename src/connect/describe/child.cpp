/*
 * Runs a helper program through spawnBound, with optional pipes for its input and output, and
 * reads its output against deadlines. start records the pid and the parent's pipe ends, and the
 * write, close and read methods then work on those ends. exited, exitStatus, waitExit and kill
 * reap the child through one waitpid under mu_. The destructor kills and reaps the child before
 * closing both ends.
 */
#include "connect/describe/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "connect/describe/bound_spawn.h"

namespace lk::connect {
namespace {

using Clock = std::chrono::steady_clock;

// Caps the wait to fit poll's int timeout; a passed deadline gives 0, so poll checks once and
// returns.
int msLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  if (left < 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Reads what is there within the time; 0 at end of output, -1 on error,
// -2 on time-out.
ssize_t readSome(int fd, char* buf, std::size_t n, Clock::time_point end) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, msLeft(end));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) return -2;
    ssize_t got = ::read(fd, buf, n);
    // A signal or spurious readiness goes back to poll with the same deadline.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

}  // namespace

Child::~Child() {
  kill();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

Error Child::start(const std::vector<std::string>& argv, const ChildOptions& opt) {
  if (argv.empty() || argv[0].empty()) return Error::New("fork/exec: no program");
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if (opt.pipeIn && ::pipe2(inPipe, O_CLOEXEC) != 0) return Error::Errno(errno, "pipe");
  if (opt.pipeOut && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return Error::Errno(e, "pipe");
  }
  BoundStdio io;
  if (opt.pipeIn) io.in = inPipe[0];
  if (opt.pipeOut) {
    io.out = outPipe[1];
  } else if (opt.outFd >= 0) {
    io.out = io.err = opt.outFd;
  }
  auto pid = spawnBound(argv, io, opt.cwd);
  // The child's ends are closed in every case, since the child holds its own copies; a write end
  // left open here would keep readers from ever seeing end of output.
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  inPipe[0] = outPipe[1] = -1;
  if (!pid) {
    closeAll();
    return pid.error();
  }
  std::lock_guard lk(mu_);
  pid_ = *pid;
  reaped_ = false;
  in_ = inPipe[1];
  out_ = outPipe[0];
  return {};
}

Error Child::writeAll(std::string_view data) {
  if (in_ < 0) return Error::New("write: input closed");
  // A child that has gone must cost an error, not the process: SIGPIPE is
  // held back on this thread and a pending one taken away.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending before these writes is left in place.
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  Error err;
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::Errno(errno, "write", "|1");
      // Only the SIGPIPE this write raised is taken, with a zero wait, before the old mask
      // returns, so it is never delivered afterwards.
      if (errno == EPIPE && !wasPending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

void Child::closeIn() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool Child::readAll(std::string& out, std::size_t maxBytes, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  char buf[4096];
  while (out_ >= 0) {
    ssize_t n = readSome(out_, buf, sizeof buf, end);
    if (n == -2) return false;
    if (n <= 0) break;
    // Bytes past maxBytes are read and dropped, so the child keeps draining its output while only
    // the first maxBytes are kept.
    std::size_t room = maxBytes > out.size() ? maxBytes - out.size() : 0;
    out.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
  }
  // True at end of output and also after a read error; only a time-out gives false.
  return true;
}

Child::LineStatus Child::readLine(std::string& line, std::size_t maxLine, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      // A line longer than maxLine with its newline is refused and stays in pending_: maxLine 10
      // with "abcdefghij\n" (11 bytes) gives NoLine.
      if (nl + 1 > maxLine) return LineStatus::NoLine;
      line.assign(pending_, 0, nl);
      pending_.erase(0, nl + 1);
      // An empty line is consumed but reported as NoLine.
      return line.empty() ? LineStatus::NoLine : LineStatus::Line;
    }
    if (pending_.size() >= maxLine || out_ < 0) return LineStatus::NoLine;
    char buf[65536];
    // Reads no more than keeps pending_ within maxLine.
    std::size_t want = std::min(sizeof buf, maxLine - pending_.size());
    ssize_t n = readSome(out_, buf, want, end);
    if (n == -2) return LineStatus::TimedOut;
    if (n <= 0) return LineStatus::NoLine;  // end of output or a read error, even mid-line
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Child::reapLocked(bool block) {
  if (reaped_) return true;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    break;
  }
  reaped_ = true;
  // The exit code for a normal exit, or 128 plus the signal number when killed (SIGKILL gives
  // 137).
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : st;
  return true;
}

bool Child::exited() {
  std::lock_guard lk(mu_);
  return pid_ < 0 || reapLocked(false);
}

std::optional<int> Child::exitStatus() {
  std::lock_guard lk(mu_);
  if (pid_ < 0 || !reapLocked(false)) return std::nullopt;
  return status_;
}

bool Child::waitExit(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (exited()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::kill() {
  std::lock_guard lk(mu_);
  if (pid_ < 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  // The blocking reap right after SIGKILL keeps the child from staying a zombie while pid_ still
  // names it.
  reapLocked(true);
}

}  // namespace lk::connect
