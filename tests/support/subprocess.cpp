/*
 * Starts and drives a child program for tests. start spawns it with posix_spawnp, with pipes and
 * environment chosen by SubprocessOptions, and the object keeps the pid and the parent's ends of
 * the pipes. Reads go through readSome with a deadline into outBuf_ or errBuf_, which readLine and
 * readUntilEnd hand out. wait polls waitpid and caches status_, so the destructor, kill and
 * running do nothing to a child already reaped. run is one call: it forces all three pipes, feeds
 * stdin without blocking while draining both outputs in one poll loop, then waits out whatever
 * time is left.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// The current environment, which start copies and filters for the child.
extern char** environ;

namespace lk::test {

namespace {

using Clock = std::chrono::steady_clock;

// Exit 3 gives 3 and death by SIGKILL (9) gives 137; any other state, such as stopped, gives -1.
int exitStatus(int ws) {
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return -1;
}

// Clamped at 0 so that poll returns at once once the deadline has passed, instead of a negative
// value that would make it wait forever.
int msLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads what is available on fd into buf, waiting until end; false at end of
// output or on error (fd is then closed and set to -1), true otherwise.
bool readSome(int& fd, std::string& buf, Clock::time_point end) {
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, msLeft(end));
  // A timeout or an interrupted poll reads nothing and returns true; the caller checks its own
  // deadline.
  if (rc < 0 && errno == EINTR) return true;
  if (rc <= 0) return true;
  char chunk[65536];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  // A read of 0 (end of output) or any error other than EINTR or EAGAIN closes the descriptor, so
  // later calls see fd < 0.
  if (n <= 0) {
    ::close(fd);
    fd = -1;
    return false;
  }
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

Subprocess::~Subprocess() {
  // Only a child not yet reaped is killed; the wait reaps it so no zombie stays behind.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  closeAll();
}

void Subprocess::closeAll() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Error Subprocess::start(const std::vector<std::string>& argv, const SubprocessOptions& opt) {
  if (argv.empty()) return Error::New("subprocess: empty argument vector");
  if (pid_ > 0) return Error::New("subprocess: already started");
  // A child that closes its stdin early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  auto closePair = [](int p[2]) {
    for (int i = 0; i < 2; ++i)
      if (p[i] >= 0) ::close(p[i]);
  };
  // All pipe ends are close-on-exec; the child keeps only the copies dup2 places on 0, 1 and 2.
  // Ends that were never made stay -1.
  if ((opt.pipeStdin && ::pipe2(pin, O_CLOEXEC) != 0) || (opt.pipeStdout && ::pipe2(pout, O_CLOEXEC) != 0) ||
      (opt.pipeStderr && ::pipe2(perr, O_CLOEXEC) != 0)) {
    int e = errno;
    closePair(pin), closePair(pout), closePair(perr);
    return Error::Errno(e, "pipe");
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // An unpiped stdin reads /dev/null; unpiped stdout and stderr are inherited from this process.
  if (opt.pipeStdin) posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opt.pipeStdout) posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  if (opt.pipeStderr) posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());

  // The environment: ours, minus unset names, with the additions replacing
  // variables of the same name.
  auto nameOf = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool drop = false;
    for (const auto& u : opt.unset) drop = drop || nameOf(kv) == u;
    // A name given in opt.env drops the inherited entry of that name, and the addition is appended
    // below; unset filters only inherited entries, so a name listed in both still reaches the
    // child.
    for (const auto& a : opt.env) drop = drop || nameOf(kv) == nameOf(a);
    if (!drop) env.emplace_back(kv);
  }
  env.insert(env.end(), opt.env.begin(), opt.env.end());
  std::vector<char*> envp, args;
  // These pointers point into env and argCopy, which must stay unchanged until posix_spawnp
  // returns.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy(argv);
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid;
  // posix_spawnp returns its error number instead of setting errno, which is why rc goes to
  // Error::Errno.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed here so that stdout reaches end of output once the child exits,
  // and the child sees end of input once in_ is closed.
  if (pin[0] >= 0) ::close(pin[0]);
  if (pout[1] >= 0) ::close(pout[1]);
  if (perr[1] >= 0) ::close(perr[1]);
  if (rc != 0) {
    if (pin[1] >= 0) ::close(pin[1]);
    if (pout[0] >= 0) ::close(pout[0]);
    if (perr[0] >= 0) ::close(perr[0]);
    return Error::Errno(rc, "posix_spawn", argv[0]);
  }
  pid_ = pid;
  in_ = pin[1];
  out_ = pout[0];
  err_ = perr[0];
  return {};
}

// Blocks until everything is written; it returns false once stdin is closed or a write fails, for
// example with EPIPE after the child closed its end.
bool Subprocess::write(std::string_view data) {
  while (!data.empty() && in_ >= 0) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return data.empty();
}

void Subprocess::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Buffered lines are handed out even after output has ended: with outBuf_ "a\nb" this returns "a"
// and keeps "b".
Result<std::string> Subprocess::readLine(Millis limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    auto nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return Error::New("subprocess: end of output before a line feed (have \"" + outBuf_ + "\")");
    if (Clock::now() >= end) return Error::New("subprocess: no line within the time limit (have \"" + outBuf_ + "\")");
    readSome(out_, outBuf_, end);
  }
}

// The result also holds bytes that earlier readLine calls buffered but did not return.
std::string Subprocess::readUntilEnd(int& fd, std::string& pending, Millis limit) {
  auto end = Clock::now() + limit;
  while (fd >= 0 && Clock::now() < end) readSome(fd, pending, end);
  std::string out;
  out.swap(pending);
  return out;
}

std::string Subprocess::readStdout(Millis limit) { return readUntilEnd(out_, outBuf_, limit); }
std::string Subprocess::readStderr(Millis limit) { return readUntilEnd(err_, errBuf_, limit); }

// The pause between waitpid polls doubles from 1 ms (1, 2, 4, 8, 16, 32) and then stays at 32 ms.
std::optional<int> Subprocess::wait(Millis limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto end = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      // Cached, because a reaped pid cannot be waited for a second time.
      status_ = exitStatus(ws);
      return status_;
    }
    // A failure other than EINTR, such as ECHILD, is cached as status -1.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

// wait(0) makes a single non-blocking waitpid, which may reap the child and set status_.
bool Subprocess::running() { return pid_ > 0 && !wait(Millis(0)); }

void Subprocess::kill(int sig) {
  // No signal is sent after reaping, since the pid may then belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

int Subprocess::terminate(Millis limit) {
  kill(SIGTERM);
  if (auto s = wait(limit)) return *s;
  kill(SIGKILL);
  auto s = wait(std::chrono::seconds(10));
  return s ? *s : -1;
}

SubprocessResult Subprocess::run(const std::vector<std::string>& argv, std::string_view input,
                                 const SubprocessOptions& opt, Millis limit) {
  SubprocessOptions o = opt;
  // All three pipes are forced on, whatever opt says.
  o.pipeStdin = o.pipeStdout = o.pipeStderr = true;
  Subprocess p;
  SubprocessResult res;
  if (Error e = p.start(argv, o)) {
    res.err = e.message();
    return res;
  }
  auto end = Clock::now() + limit;
  // Feed input and drain both outputs together, so no pipe fills up.
  std::size_t written = 0;
  // Empty input closes stdin at once so the child sees end of input; otherwise stdin turns
  // non-blocking, so a full pipe cannot stall draining the outputs.
  if (input.empty()) p.closeStdin();
  else ::fcntl(p.in_, F_SETFL, ::fcntl(p.in_, F_GETFL) | O_NONBLOCK);
  // The loop ends when both outputs have ended or the deadline passes; stdin may still be open at
  // that point.
  while ((p.out_ >= 0 || p.err_ >= 0) && Clock::now() < end) {
    pollfd fds[3];
    int n = 0;
    int iIn = -1, iOut = -1, iErr = -1;
    if (p.in_ >= 0) iIn = n, fds[n++] = {p.in_, POLLOUT, 0};
    if (p.out_ >= 0) iOut = n, fds[n++] = {p.out_, POLLIN, 0};
    if (p.err_ >= 0) iErr = n, fds[n++] = {p.err_, POLLIN, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), msLeft(end));
    if (rc <= 0) continue;
    if (iIn >= 0 && fds[iIn].revents) {
      ssize_t w = ::write(p.in_, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // Stdin closes once all input has been written, or on a hard error such as EPIPE when the
      // child stopped reading.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) p.closeStdin();
    }
    auto drain = [&](int i, int& fd, std::string& buf) {
      if (i < 0 || !fds[i].revents) return;
      char chunk[65536];
      ssize_t r = ::read(fd, chunk, sizeof chunk);
      if (r > 0) buf.append(chunk, static_cast<std::size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) ::close(fd), fd = -1;
    };
    drain(iOut, p.out_, res.out);
    drain(iErr, p.err_, res.err);
  }
  // Closes stdin even if the deadline passed before all input was written.
  p.closeStdin();
  // Only the time left is used; at zero this is one non-blocking check.
  auto s = p.wait(std::chrono::milliseconds(msLeft(end)));
  if (!s) {
    p.kill(SIGKILL);
    p.wait(std::chrono::seconds(10));
    // When the child is killed after the deadline, status is -1 and the output collected so far is
    // kept.
    res.status = -1;
  } else {
    res.status = *s;
  }
  return res;
}

// readlink does not add a terminating NUL, so n gives the length. With "/build/tests/unit" the
// result is "/build/tests/NAME"; if readlink fails, "." has no '/' and the result is "./NAME".
std::string helperPath(const std::string& name) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(".");
  return self.substr(0, self.rfind('/')) + "/" + name;
}

}  // namespace lk::test
