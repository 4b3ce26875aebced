/*
 * Implements the loopback test services and two helpers. Each server runs its accept or receive
 * loop as a task in its own `TaskGroup`, and each TCP connection is served by a further task.
 * Accepted connections are recorded so that a destructor can wake the listener or socket, stop
 * every connection and then wait for all tasks. `answerBody` produces bytes that depend only on
 * size and seed, so a client can rebuild the expected body, and `readConn` collects a connection's
 * input until it ends.
 */
#include "forward/loopback_peers.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace lk::forward::test {

namespace {

// A double whose serving thread cannot start fails the test that made it.
void mustStart(const Error& e) {
  if (e) ADD_FAILURE() << "test server: " << e.message();
}

}  // namespace

// Listening on port 0 lets the kernel choose the port; `addr` reads it back.
TcpEcho::TcpEcho() : l_(*TcpListener::listen("127.0.0.1:0")) {
  mustStart(tasks_.spawn([this] {
    for (;;) {
      // `accept` fails once the destructor calls `wake`, which ends the accept loop.
      auto c = l_->accept();
      if (!c.ok()) return;
      accepted++;
      std::shared_ptr<TcpConn> conn = *c;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded so that the destructor can stop connections whose reads would otherwise keep
        // `tasks_.wait()` from returning.
        conns_.push_back(conn);
      }
      Error served = tasks_.spawn([conn] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          auto r = conn->read(buf.data(), buf.size());
          if (!r.ok() || *r == 0) break;
          auto w = conn->write(buf.data(), *r);
          if (!w.ok() || *w != *r) break;
        }
        // The server half-closes only after the client's end of input, which lets a `readConn` on
        // the client side return.
        conn->closeWrite();
      });
      if (served) conn->stop();  // no thread for it: closed
    }
  }));
}

TcpEcho::~TcpEcho() {
  // First stops new connections, then stops the open ones under the lock, and only then waits for
  // their tasks.
  l_->wake();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->stop();
  }
  tasks_.wait();
}

UdpEcho::UdpEcho() : s_(*UdpSocket::listen("127.0.0.1:0")) {
  mustStart(tasks_.spawn([this] {
    std::vector<char> buf(65536);
    for (;;) {
      SockAddr from;
      // No timeout is given, so only the socket being closed by `wake` ends the loop; every other
      // receive error is retried.
      auto r = s_->recvFrom(buf.data(), buf.size(), &from, std::nullopt);
      if (!r.ok()) {
        if (r.error().Is(errNetClosed())) return;
        continue;
      }
      received++;
      // `echo` is read for each datagram, so a test can switch echoing off while the server runs;
      // datagrams are counted either way.
      if (echo) (void)s_->sendTo(buf.data(), *r, from);
    }
  }));
}

UdpEcho::~UdpEcho() {
  s_->wake();
  tasks_.wait();
}

KeepAliveServer::KeepAliveServer() : l_(*TcpListener::listen("127.0.0.1:0")) {
  mustStart(tasks_.spawn([this] {
    for (;;) {
      auto c = l_->accept();
      if (!c.ok()) return;
      std::shared_ptr<TcpConn> conn = *c;
      {
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(conn);
      }
      Error served = tasks_.spawn([this, conn] {
        std::string in;
        std::vector<char> buf(4096);
        for (;;) {
          std::size_t end = in.find("\r\n\r\n");
          if (end == std::string::npos) {
            // A request whose headers run past 64 KiB without a blank line ends the connection.
            if (in.size() > 64 * 1024) break;
            auto r = conn->read(buf.data(), buf.size());
            if (!r.ok() || *r == 0) break;
            in.append(buf.data(), *r);
            continue;
          }
          std::size_t size = 0;
          unsigned seed = 0;
          // For example, "GET /1000/7 HTTP/1.1" gives size 1000 and seed 7. A request that does
          // not match, or a size above 16 MiB, ends the connection.
          if (std::sscanf(in.c_str(), "GET /%zu/%u ", &size, &seed) != 2 || size > (16u << 20)) break;
          // Removes the request and its closing blank line, so a pipelined request already in `in`
          // is parsed on the next pass.
          in.erase(0, end + 4);
          std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
          std::string body = answerBody(size, seed);
          auto w = conn->write(head.data(), head.size());
          if (!w.ok() || *w != head.size()) break;
          w = conn->write(body.data(), body.size());
          if (!w.ok() || *w != body.size()) break;
          answered++;
        }
        conn->closeWrite();
      });
      if (served) conn->stop();  // no thread for it: closed
    }
  }));
}

KeepAliveServer::~KeepAliveServer() {
  l_->wake();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->stop();
  }
  tasks_.wait();
}

std::string answerBody(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  // Each byte is the top 8 bits of the next step of a recurrence seeded from `seed`. The same size
  // and seed always give the same bytes, and size 0 gives an empty string.
  std::uint32_t x = seed * 2654435761u + 7;
  for (std::size_t i = 0; i < size; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Returns what was read before an error as well as on a clean end. `*err` is set only on error and
// only when `err` is not null.
std::string readConn(TcpConn& c, Error* err) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto r = c.read(buf.data(), buf.size());
    if (!r.ok()) {
      if (err) *err = r.error();
      return out;
    }
    if (*r == 0) return out;
    out.append(buf.data(), *r);
  }
}

}  // namespace lk::forward::test
