#pragma once
// Helpers for tests that run programs and serve HTTP on 127.0.0.1.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lk::lkdescribe::test {

struct ProcResult {
  int exitCode = -1;  // -1 when killed or not run
  bool timedOut = false;
  std::string out;
  std::string err;
  long maxRssKb = 0;  // the process's peak resident memory
};

// Runs argv with exactly the environment `env` ("NAME=value" entries), feeds
// `input` to its standard input and closes it unless `keepStdinOpen`, and
// collects both outputs until the process ends or the timeout passes.
ProcResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& input, bool keepStdinOpen = false,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The reply lines of an output, parsed; fails the test on a malformed line.
std::vector<std::string> splitLines(const std::string& out);

// A scriptable OpenAI-compatible chat server on 127.0.0.1 that records every
// request it gets.
class FakeChatServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };

  FakeChatServer();
  ~FakeChatServer();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Queues a chat completion whose message content is `content`.
  void replyContent(const std::string& content);
  void reply(Reply r);
  std::vector<Request> requests();

 private:
  void serve();
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<Request> requests_;
};

}  // namespace lk::lkdescribe::test
