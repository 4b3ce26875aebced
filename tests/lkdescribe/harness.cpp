/*
 * Runs a program as a child process for tests, and serves scripted chat-completion replies on
 * loopback. runProcess wires three pipes to the child's standard streams. It feeds stdin while
 * draining stdout and stderr under one deadline, then reaps the child for its exit code and peak
 * memory. FakeChatServer listens on a system-chosen loopback port, and a background thread answers
 * one request per connection. reply() queues the answers that POSTs take in order, and requests()
 * copies what arrived; both share one mutex with serve().
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

namespace lk::lkdescribe::test {

ProcResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& input, bool keepStdinOpen, std::chrono::milliseconds timeout) {
  ProcResult res;
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the six pipe ends out of the child's program; dup2 clears the flag on the
  // copies at 0, 1 and 2. A failed pipe2 returns the default result without starting anything.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return res;
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Wires the child's stdin, stdout and stderr to the pipe ends.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // argv[0] must be a path, since execve does no PATH search, and the child sees only env.
    execve(av[0], av.data(), ev.data());
    // 127 marks a failed exec. _exit skips the parent's atexit handlers and stream flushing in the
    // forked copy.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Makes a write to a stdin whose reader has gone fail with EPIPE instead of killing the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Non-blocking writes return what fits, so a full pipe cannot stall the loop while output waits
  // to be drained.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int inFd = in[1];
  // With nothing to send, stdin is closed at once so the child reads EOF.
  if (input.empty() && !keepStdinOpen) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      break;
    }
    // poll skips entries whose fd is negative, which is how closed streams and a finished stdin
    // drop out.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    // Once all input is written but stdin is kept open, it is no longer polled, since POLLOUT
    // would fire on every pass.
    if (inFd >= 0 && written == input.size()) fds[2].fd = -1;
    // A failed poll, such as one interrupted by a signal, just retries; the deadline is checked
    // again at the top.
    if (poll(fds, 3, static_cast<int>(left.count())) < 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so that a closed pipe is read, returns 0, and marks its stream done.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
        } else {
          (i == 0 ? res.out : res.err).append(buf, n);
        }
      }
    }
    // POLLERR means the child closed its read end. The write then fails with EPIPE, and the code
    // below stops sending.
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR))) {
      ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += n;
      // Any error other than EAGAIN drops the rest of the input, so stdin gets closed below.
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size() && !keepStdinOpen) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  // The child is killed on timeout so that the blocking wait4 returns.
  if (res.timedOut) kill(pid, SIGKILL);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  // ru_maxrss is reported in kilobytes on Linux.
  res.maxRssKb = usage.ru_maxrss;
  // exitCode is set only on a normal exit within the deadline; a timeout or death by signal leaves
  // ProcResult's default.
  if (WIFEXITED(status) && !res.timedOut) res.exitCode = WEXITSTATUS(status);
  if (inFd >= 0) close(inFd);
  close(out[0]);
  close(err[0]);
  return res;
}

std::vector<std::string> splitLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each '\n' ends one line without the newline: "a\nb\n" gives {"a", "b"}, and "" gives {}.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  if (start != out.size()) lines.push_back(out.substr(start));  // an unterminated tail shows up in failures
  return lines;
}

FakeChatServer::FakeChatServer() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left at 0 so the system picks a free port, read back through getsockname.
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 16);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The thread uses mu_ and the queues, so it starts only after all members are set up.
  thread_ = std::thread([this] { serve(); });
}

FakeChatServer::~FakeChatServer() {
  // Shutting the listening socket makes accept4 in serve() fail, so serve returns and join
  // completes.
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

// Wraps the content as the message of a single-choice completion with finish_reason "stop".
void FakeChatServer::replyContent(const std::string& content) {
  nlohmann::json body = {
      {"id", "c1"},
      {"object", "chat.completion"},
      {"choices", {{{"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  reply({200, body.dump()});
}

void FakeChatServer::reply(Reply r) {
  std::lock_guard<std::mutex> l(mu_);
  replies_.push_back(std::move(r));
}

std::vector<FakeChatServer::Request> FakeChatServer::requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

// Handles one request per connection and closes it after the reply, matching the "Connection:
// close" it sends.
void FakeChatServer::serve() {
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // A 10-second receive timeout keeps a stalled client from blocking the loop and the
    // destructor's join.
    timeval tv{10, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[65536];
    size_t headerEnd = std::string::npos, need = 0;
    for (;;) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, n);
      // Once the header block ends, Content-Length is read from a lower-cased copy. 15 is the
      // length of "content-length:", and stoul skips the space after it.
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::string head = data.substr(0, headerEnd);
        for (auto& ch : head) ch = static_cast<char>(tolower(ch));
        size_t cl = head.find("content-length:");
        need = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15));
      }
      // Stops once the headers and Content-Length bytes of body are in; a missing length means no
      // body.
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + need) break;
    }
    Request req;
    size_t sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      req.method = data.substr(0, sp1);
      req.target = data.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    if (headerEnd != std::string::npos) req.body = data.substr(headerEnd + 4);
    // Anything not matched below gets a 404.
    Reply r{404, "{\"error\":\"not found\"}"};
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
      // A POST takes the next queued reply, or a 500 when none is queued. A GET for a path ending
      // in "/models" gets an empty list.
      if (req.method == "POST" && !replies_.empty()) {
        r = replies_.front();
        replies_.pop_front();
      } else if (req.method == "POST") {
        r = {500, "{\"error\":\"nothing scripted\"}"};
      } else if (req.target.ends_with("/models")) {
        r = {200, "{\"data\":[]}"};
      }
    }
    // The status text is always "X"; only the number and the body change.
    std::string resp = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/json\r\n" +
                       "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    for (size_t off = 0; off < resp.size();) {
      ssize_t n = write(c, resp.data() + off, resp.size() - off);
      if (n <= 0) break;
      off += n;
    }
    close(c);
  }
}

}  // namespace lk::lkdescribe::test
