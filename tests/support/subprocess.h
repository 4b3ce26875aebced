#pragma once
// Runs a helper program for a test: argument vector (no shell), pipes to its
// standard streams, extra environment, bounded waits. The destructor kills and
// reaps a child that is still running, so a failing test leaves nothing behind.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lk::test {

// Every member has a default, so designated initializers may name any subset.
struct SubprocessOptions {
  std::vector<std::string> env{};  // "NAME=value": added to, or replacing in, this process's environment
  std::vector<std::string> unset{};  // names removed from the environment
  std::string cwd{};               // empty: this process's working folder
  bool pipeStdin = true;           // otherwise /dev/null
  bool pipeStdout = true;          // otherwise inherited
  bool pipeStderr = false;         // otherwise inherited (shows in the test log)
};

struct SubprocessResult {
  int status = -1;  // exit code, or 128 + signal number; -1 when it did not end in time
  std::string out{};
  std::string err{};
};

class Subprocess {
 public:
  using Millis = std::chrono::milliseconds;

  Subprocess() = default;
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Starts argv[0] (searched in PATH when it has no '/').
  Error start(const std::vector<std::string>& argv, const SubprocessOptions& opt = {});

  pid_t pid() const { return pid_; }
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }

  // Writes all of data to the child's stdin (false when the pipe is closed).
  bool write(std::string_view data);
  void closeStdin();

  // The next line of stdout without its line feed; an error at end of output
  // or when limit passes first.
  Result<std::string> readLine(Millis limit = std::chrono::seconds(10));
  // Whatever stdout / stderr still holds, up to their end or limit.
  std::string readStdout(Millis limit = std::chrono::seconds(10));
  std::string readStderr(Millis limit = std::chrono::seconds(10));

  // Waits for the child to end: its exit code, or 128 + signal; nullopt when
  // limit passes first.
  std::optional<int> wait(Millis limit = std::chrono::seconds(10));
  bool running();
  void kill(int sig);
  // SIGTERM, then SIGKILL when it has not ended within limit; the exit status.
  int terminate(Millis limit = std::chrono::seconds(5));

  // Starts argv, writes input, closes stdin, collects both outputs until the
  // child ends or limit passes (then kills it: status -1).
  static SubprocessResult run(const std::vector<std::string>& argv, std::string_view input = {},
                              const SubprocessOptions& opt = {}, Millis limit = std::chrono::seconds(30));

 private:
  std::string readUntilEnd(int& fd, std::string& pending, Millis limit);
  void closeAll();

  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;  // bytes read but not yet handed out
};

// Path of a helper program built from tests/fixtures/<name>_main.cpp: it lies
// beside the running test program.
std::string helperPath(const std::string& name);

}  // namespace lk::test
