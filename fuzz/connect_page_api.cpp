// The page API as a browser or another local program reaches it: raw bytes on
// a connection to the local listener, read, gated and routed by the handler.
// Routes that would end the process, join over the network or call into
// backup and updates are answered 404 here; every other route is served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/text.h"
#include "connect/api.h"
#include "connect/local_server.h"
#include "connect/native.h"
#include "connect/servers.h"
#include "lkp2p/facade.h"
#include "shell/headless_shell.h"

namespace {

using namespace lk::connect;

// Shows nothing and prints nothing.
class QuietShell : public lk::shell::HeadlessShell {
 public:
  void lkShowWindow(const std::string&) override {}
};

// The decoded target, lower case, to keep some routes out of the run.
std::string looseDecode(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size()) {
      out += static_cast<char>(std::strtol(std::string(t.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return lk::asciiLower(out);
}

PageAnswer gated(const PageRequest& r) {
  const std::string t = looseDecode(r.target);
  for (const char* kept : {"quit", "join", "update", "/bk"}) {
    if (t.find(kept) != std::string::npos) return {404, "text/plain; charset=utf-8", "404 page not found\n"};
  }
  return handle(r);
}

int startListener() {
  ::setenv("LARKSPAN_CONNECT_NOBROWSER", "1", 1);
  setShell(std::make_shared<QuietShell>());
  lk::lkp2p::installFacade(std::make_shared<lk::lkp2p::UnavailableFacade>());
  serverList().setPath("");  // nothing is written
  auto l = LocalServer::listen("127.0.0.1", 0);
  if (!l) __builtin_trap();
  LocalServer* server = l->release();
  std::thread([server] { (void)server->serve(gated); }).detach();
  return server->port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = startListener();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) __builtin_trap();
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Every answer starts with a status line; the server ends the connection
  // once the input is used up.
  std::string in;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) __builtin_trap();  // a hang
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!in.empty() && in.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  return 0;
}
