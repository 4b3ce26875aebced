#pragma once
// Loopback services for the forwarding tests: a TCP echo server (echoes until
// the client half-closes, then half-closes too) and a UDP echo server that
// counts what it receives.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "talvocore/forward/loopback_socket.h"
#include "talvocore/forward/tasks.h"

namespace lk::forward::test {

class TcpEcho {
 public:
  TcpEcho();
  ~TcpEcho();
  std::string addr() const { return "127.0.0.1:" + std::to_string(l_->port()); }
  std::atomic<int> accepted{0};

 private:
  std::shared_ptr<TcpListener> l_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TcpConn>> conns_;
  TaskGroup tasks_;
};

class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  std::string addr() const { return "127.0.0.1:" + std::to_string(s_->port()); }
  std::atomic<int> received{0};
  std::atomic<bool> echo{true};

 private:
  std::shared_ptr<UdpSocket> s_;
  TaskGroup tasks_;
};

// A kept-alive request/answer service, as a small web server is: each request
// "GET /<size>/<seed> HTTP/1.1" with headers up to a blank line is answered
// with a header and then, in a second write, answerBody(size, seed). Each
// connection is served until the client closes it.
class KeepAliveServer {
 public:
  KeepAliveServer();
  ~KeepAliveServer();
  std::string addr() const { return "127.0.0.1:" + std::to_string(l_->port()); }
  std::atomic<int> answered{0};

 private:
  std::shared_ptr<TcpListener> l_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TcpConn>> conns_;
  TaskGroup tasks_;
};

std::string answerBody(std::size_t size, unsigned seed);

// Reads until the end of input or an error; the error (if any) in *err.
std::string readConn(TcpConn& c, Error* err = nullptr);

}  // namespace lk::forward::test
