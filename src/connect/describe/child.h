#pragma once
// A child process of the description engines, started with an argument
// vector (never a shell) and bound to the app's life: it is killed when the
// app ends, whichever way (bound_spawn.h). Pipes to its standard input and from
// its standard output are optional; standard error goes to /dev/null or to a
// file descriptor the caller gives. Waits are bounded in real time.
//
// Threads: one owner calls every member; kill() and the exit test may also be
// called from another thread (they touch only the pid under a lock).
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lk::connect {

struct ChildOptions {
  bool pipeIn = false;
  bool pipeOut = false;
  int outFd = -1;   // when >= 0 and pipeOut is false: standard output and error go here
  std::string cwd;  // empty: the app's working folder
};

class Child {
 public:
  Child() = default;
  ~Child();  // kills and reaps a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0] (a path; never searched in PATH).
  Error start(const std::vector<std::string>& argv, const ChildOptions& opt = {});

  // Writes all of data to standard input in one go; an error when the pipe is
  // closed or broken.
  Error writeAll(std::string_view data);
  void closeIn();

  // Reads what standard output gives until its end, at most maxBytes, until
  // `limit` passes; false when the limit passed first.
  bool readAll(std::string& out, std::size_t maxBytes, std::chrono::milliseconds limit);

  // The next line of standard output without its line feed. The line and its
  // line feed must fit into maxLine bytes. Outcomes: a line; NoLine (end of
  // output, a read error, a line too long, or an empty line); TimedOut.
  enum class LineStatus { Line, NoLine, TimedOut };
  LineStatus readLine(std::string& line, std::size_t maxLine, std::chrono::milliseconds limit);

  // Whether the child has ended (reaped here); its exit status then.
  bool exited();
  std::optional<int> exitStatus();  // exit code, or 128 + signal
  // Waits up to limit for the child to end.
  bool waitExit(std::chrono::milliseconds limit);
  // SIGKILL, then reaps.
  void kill();
  pid_t pid() const { return pid_; }

 private:
  bool reapLocked(bool block);

  std::mutex mu_;
  pid_t pid_ = -1;
  bool reaped_ = true;
  int status_ = 0;
  int in_ = -1, out_ = -1;
  std::string pending_;  // bytes read past the last line handed out
};

}  // namespace lk::connect
