#include "forward/loopback_peers.h"

namespace lk::forward::test {

TcpEcho::TcpEcho() : l_(*TcpListener::listen("127.0.0.1:0")) {
  tasks_.spawn([this] {
    for (;;) {
      auto c = l_->accept();
      if (!c.ok()) return;
      accepted++;
      std::shared_ptr<TcpConn> conn = *c;
      {
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(conn);
      }
      tasks_.spawn([conn] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          auto r = conn->read(buf.data(), buf.size());
          if (!r.ok() || *r == 0) break;
          auto w = conn->write(buf.data(), *r);
          if (!w.ok() || *w != *r) break;
        }
        conn->closeWrite();
      });
    }
  });
}

TcpEcho::~TcpEcho() {
  l_->wake();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->stop();
  }
  tasks_.wait();
}

UdpEcho::UdpEcho() : s_(*UdpSocket::listen("127.0.0.1:0")) {
  tasks_.spawn([this] {
    std::vector<char> buf(65536);
    for (;;) {
      SockAddr from;
      auto r = s_->recvFrom(buf.data(), buf.size(), &from, std::nullopt);
      if (!r.ok()) {
        if (r.error().Is(errNetClosed())) return;
        continue;
      }
      received++;
      if (echo) (void)s_->sendTo(buf.data(), *r, from);
    }
  });
}

UdpEcho::~UdpEcho() {
  s_->wake();
  tasks_.wait();
}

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
