#pragma once
// The local HTTP listener of local HTTP mode (127.0.0.1:8890). Requests are
// read with bounds: headers within 10 s of a request's first byte and at most
// 16 KiB, bodies at most 64 KiB; idle connections close after 60 s; at most
// 64 connections are served at once.
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "connect/api.h"

namespace lk::connect {

class LocalServer {
 public:
  using Handler = std::function<PageAnswer(const PageRequest&)>;

  // Binds and listens (close-on-exec). The error is the socket's.
  static Result<std::unique_ptr<LocalServer>> listen(const std::string& ip, int port);
  ~LocalServer();

  // Accepts and serves connections until accepting fails or close() is
  // called; each connection runs on a task of its own. Gives the reason.
  Error serve(Handler handler);
  void close();
  int port() const { return port_; }

 private:
  LocalServer(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

}  // namespace lk::connect
