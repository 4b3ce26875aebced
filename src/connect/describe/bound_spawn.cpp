#include "connect/describe/bound_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/thread_start.h"

extern char** environ;

namespace lk::connect {
namespace {

// One start, prepared before the fork: the child only makes system calls.
struct Job {
  std::vector<std::string> args;
  std::vector<char*> argv;
  BoundStdio stdio;
  std::string cwd;
  pid_t pid = -1;
  int err = 0;
  bool done = false;
};

[[noreturn]] void childFailed(int report) {
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// A descriptor at 3 or above (close-on-exec), so that placing one standard
// stream cannot overwrite the source of another; /dev/null for -1.
int above2(int fd, int flags, int report) {
  int owned = -1;
  if (fd < 0) {
    owned = ::open("/dev/null", flags | O_CLOEXEC);
    if (owned < 0) childFailed(report);
    fd = owned;
  }
  int up = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (up < 0) childFailed(report);
  if (owned >= 0) ::close(owned);
  return up;
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void childSide(const Job& j, pid_t app, int report) {
  // Armed first, then the parent checked: an app that ended before the
  // signal was armed has already handed this child to another process.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != app) ::_exit(127);
  report = above2(report, 0, report);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);  // the app ignores it; the program gets the default
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int src[3] = {above2(j.stdio.in, O_RDONLY, report), above2(j.stdio.out, O_WRONLY, report),
                      above2(j.stdio.err, O_WRONLY, report)};
  for (int i = 0; i < 3; ++i) {
    if (::dup2(src[i], i) < 0) childFailed(report);  // the copy is kept across exec
  }
  if (!j.cwd.empty() && ::chdir(j.cwd.c_str()) != 0) childFailed(report);
  ::execve(j.argv[0], j.argv.data(), environ);
  childFailed(report);
}

void forkExec(Job& j) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    j.err = errno;
    return;
  }
  const pid_t app = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) childSide(j, app, report[1]);
  ::close(report[1]);
  if (pid < 0) {
    j.err = errno;
    ::close(report[0]);
    return;
  }
  // The report's end closes at the exec; before it, a failure's errno comes.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == 0) {
    j.pid = pid;
    return;
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  j.err = n == static_cast<ssize_t>(sizeof childErr) && childErr != 0 ? childErr : ECHILD;
}

class Spawner {
 public:
  ~Spawner() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void run(Job& j) {
    std::unique_lock lk(mu_);
    if (stop_) {
      j.err = ECANCELED;
      return;
    }
    if (!thread_.joinable()) {
      auto t = startThread([this] { loop(); });
      if (!t.ok()) {
        j.err = t.error().errnoCode();  // a later start tries again
        return;
      }
      thread_ = std::move(*t);
    }
    queue_.push_back(&j);
    cv_.notify_all();
    cv_.wait(lk, [&] { return j.done; });
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job* j = queue_.front();
      queue_.pop_front();
      if (stop_) {
        j->err = ECANCELED;
      } else {
        lk.unlock();
        forkExec(*j);
        lk.lock();
      }
      j->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  bool stop_ = false;
  std::thread thread_;
};

Spawner& spawner() {
  static Spawner s;
  return s;
}

}  // namespace

Result<pid_t> spawnBound(const std::vector<std::string>& argv, const BoundStdio& stdio, const std::string& cwd) {
  if (argv.empty() || argv[0].empty()) return Error::New("fork/exec: no program");
  Job j;
  j.args = argv;
  for (auto& a : j.args) j.argv.push_back(a.data());
  j.argv.push_back(nullptr);
  j.stdio = stdio;
  j.cwd = cwd;
  spawner().run(j);
  if (j.pid < 0) return Error::Errno(j.err, "fork/exec", argv[0]);
  return j.pid;
}

}  // namespace lk::connect
