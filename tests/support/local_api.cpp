/*
 * Makes single HTTP exchanges with the app's loopback listener: each call opens its own
 * connection, sends one request, reads until the peer closes or the limit passes, and picks out
 * status and body.
 */
#include "support/local_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace lk::test {
namespace {

int dialApp() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kAppPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ApiReply appCall(const std::string& method, const std::string& path, const std::string& body,
                 std::chrono::milliseconds limit) {
  ApiReply r;
  int fd = dialApp();
  // A failed connect leaves status 0 and the body empty.
  if (fd < 0) return r;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8890\r\nConnection: close\r\nX-LK: 1\r\n";
  // Only POST carries a content type and length.
  if (method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 200 ms steps lets the deadline be checked even while nothing arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The status is the number after "HTTP/1.1 "; an answer that starts any other way leaves it 0.
  if (in.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(in.c_str() + 9);
  std::size_t end = in.find("\r\n\r\n");
  if (end != std::string::npos) r.body = in.substr(end + 4);
  return r;
}

bool appPortInUse() {
  int fd = dialApp();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace lk::test
