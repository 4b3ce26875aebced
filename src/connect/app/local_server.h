#pragma once
// The local HTTP listener of local HTTP mode (127.0.0.1:8890). Requests are
// read with bounds: a request must be complete (head at most 16 KiB, body at
// most 64 KiB) within a short time of the connection's opening or of its
// first byte after an earlier request; an idle kept-alive connection closes
// after 60 s. When the connection cap is reached, a new connection takes the
// place of the longest-idle one, else of the oldest one still sending its
// request; only connections whose request is being answered are never closed.
// So connections that send nothing, or send slowly, cannot lock the page out.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "connect/app/api.h"
#include "talvocore/core/task_group.h"

namespace lk::connect {

class LocalServer {
 public:
  using Handler = std::function<PageAnswer(const PageRequest&)>;

  struct Limits {
    std::chrono::milliseconds requestTime = std::chrono::seconds(10);  // whole request
    std::chrono::milliseconds idleTime = std::chrono::seconds(60);     // between requests
    std::chrono::milliseconds writeTime = std::chrono::seconds(30);
    // Far above what a browser opens to one host (six or so).
    int maxConnections = 128;
  };

  // Binds and listens (close-on-exec). The error is the socket's.
  static Result<std::unique_ptr<LocalServer>> listen(const std::string& ip, int port);
  static Result<std::unique_ptr<LocalServer>> listen(const std::string& ip, int port, Limits limits);
  ~LocalServer();

  // Accepts and serves connections until accepting fails or close() is
  // called; each connection runs on a task of the listener's own (one the
  // system refuses a thread for is closed at once). Before it
  // returns it ends the idle connections and joins every connection's task,
  // so the handler is never called after it returns. Gives the reason.
  Error serve(Handler handler);
  void close();
  int port() const { return port_; }

  struct Registry;  // the open connections and what each is doing

 private:
  LocalServer(int fd, int port, Limits limits);
  std::atomic<int> fd_;
  int port_;
  Limits limits_;
  std::shared_ptr<Registry> registry_;
  core::TaskGroup connections_;
};

}  // namespace lk::connect
