// The page API as a browser or another local program reaches it: raw bytes on
// a connection to the local listener, read, gated and routed by the handler.
// Routes that would end the process, join over the network or call into
// backup and updates have no collaborator here (404); every other route is
// served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "connect/app/api.h"
#include "connect/app/local_server.h"
#include "connect/common/servers.h"
#include "lkp2p/facade.h"

namespace {

using namespace lk::connect;

int startListener() {
  static lk::lkp2p::UnavailableFacade facade;
  static ServerList servers;  // in memory: nothing is written
  // No joiner, quit, update or backup collaborators: those routes answer 404
  // here, as they would end the process or reach the network.
  PageDeps d;
  d.servers = &servers;
  d.facade = &facade;
  d.showPanel = [](const std::string&) {};
  d.computerName = [] { return std::string("fuzz"); };
  d.linkQR = [] { return std::string(); };
  static PageApi page(std::move(d));
  auto l = LocalServer::listen("127.0.0.1", 0);
  if (!l) __builtin_trap();
  LocalServer* server = l->release();
  std::thread([server] { (void)server->serve([](const PageRequest& r) { return page.handle(r); }); }).detach();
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
