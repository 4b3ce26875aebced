/*
 * Talks to a running app over plain TCP on the loopback address. Each exchange opens its own
 * socket and writes one hand-built HTTP/1.1 request with Connection: close. It then reads until
 * the peer closes or a limit passes, and splits the reply into the status code and the body after
 * the blank line. appRequest aims at the fixed app port, while browse takes its port from an
 * address the app handed out; the other helpers build a run's environment, read a process's
 * open-file limits from /proc and pull one decoded member out of a link's query.
 */
#include "connect/shared/app_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "support/temp_dir.h"

namespace lk::test {
namespace {

// Returns a connected descriptor that the caller closes, or -1 when the socket or the connect
// fails; SOCK_CLOEXEC closes it in any program the tests start.
int connectApp() {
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

// Only a connect is tried and nothing is sent, so a listener that accepts and then drops the
// connection still counts as answering.
bool appPortAnswers() {
  int fd = connectApp();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Passing false for allow_exceptions makes a body that is not JSON give a discarded value instead
// of throwing.
nlohmann::json AppReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

AppReply appRequest(const std::string& method, const std::string& path, const std::string& body, bool marker,
                    const std::string& host, std::chrono::milliseconds limit) {
  AppReply r;
  int fd = connectApp();
  if (fd < 0) return r;
  // Connection: close makes the server end the stream after its reply, so the read loop can stop
  // at end of stream instead of parsing Content-Length.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (marker) req += "X-LK: 1\r\n";
  // A POST always gets the JSON headers, with Content-Length 0 when the body is empty; other
  // methods get them only when there is a body.
  if (!body.empty() || method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls in 500 ms slices so the deadline is checked again at least that often; a recv of 0 (peer
  // closed) or an error ends the loop early, and a zero limit skips it, leaving status 0.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The status is read only when the reply starts with the status line; 9 is the length of
  // "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404, while a silent or cut reply keeps 0.
  if (in.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(in.c_str() + 9);
  std::size_t hdrEnd = in.find("\r\n\r\n");
  // Without the blank line that ends the headers, the body stays empty.
  if (hdrEnd != std::string::npos) r.body = in.substr(hdrEnd + 4);
  return r;
}

SubprocessOptions appOptions(const std::string& dataDir) {
  SubprocessOptions o;
  o.env = {"LARKSPAN_CONNECT_HTTP=1", "LARKSPAN_CONNECT_DIR=" + dataDir, "LARKSPAN_CONNECT_NOBROWSER=1",
           "LARKSPAN_NO_UPDATE_CHECK=1", "LARKSPAN_NO_AUTOSTART=1",
           "LARKSPAN_RELAY=/ip4/127.0.0.1/udp/9/quic-v1", "LARKSPAN_RELAY_IDENT=/ip4/127.0.0.1/udp/9/quic-v1"};
  // These are removed from the child's environment, so the app finds no display to open a window
  // on.
  o.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.pipeStdin = false;
  return o;
}

std::pair<long long, long long> fileLimits(pid_t pid) {
  std::string text = readAll("/proc/" + std::to_string(pid) + "/limits");
  auto at = text.find("Max open files");
  long long soft = -1, hard = -1;
  // 14 is the length of "Max open files", so sscanf starts at the first limit column and reads
  // soft, then hard; a field that is not a number, such as "unlimited", stays -1.
  if (at != std::string::npos) std::sscanf(text.c_str() + at + 14, "%lld %lld", &soft, &hard);
  return {soft, hard};
}

// A query member of a link text, %XX and '+' decoded.
std::string queryMember(const std::string& link, const std::string& key) {
  std::size_t q = link.find('?');
  if (q == std::string::npos) return "";
  std::string rest = link.substr(q + 1);
  std::size_t at = 0;
  // Walks the members split on '&', and the first whose name matches wins, so "a=1&a=2" gives "1";
  // "ab=1" does not match key "a" because the '=' is part of the prefix test.
  while (at <= rest.size()) {
    std::size_t amp = rest.find('&', at);
    std::string pair = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (pair.rfind(key + "=", 0) == 0) {
      std::string v, raw = pair.substr(key.size() + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          v += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size()) {
          // Two hex digits become one byte, so "%2F" gives '/'; a '%' without two characters after
          // it is copied as is.
          v += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          v += raw[i];
        }
      }
      return v;
    }
    // The last member has no '&' after it, so the loop ends here instead of reading it again.
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return "";
}

// A GET of an address "http://host:port/..." sent to 127.0.0.1:port with the
// address's host in the Host header, as a browser does for ".localhost".
AppReply browse(const std::string& address, const std::string& path) {
  std::string rest = address.substr(address.find("://") + 3);
  std::string hostPort = rest.substr(0, rest.find('/'));
  int port = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  AppReply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return r;
  }
  // Each recv waits at most 20 s, but unlike appRequest there is no overall deadline, so a server
  // that keeps sending keeps this loop running.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (in.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(in.c_str() + 9);
  std::size_t end = in.find("\r\n\r\n");
  if (end != std::string::npos) r.body = in.substr(end + 4);
  return r;
}

}  // namespace lk::test
