#include "p2p/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace lk::p2p {

namespace {
constexpr const char* kSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "\r\n";
// An answer is a few hundred bytes; longer ones are cut here and their
// LOCATION, if it was cut, not taken.
constexpr std::size_t kMaxAnswer = 2048;
// Answers read per search, gateways or not: a busy network cannot keep us reading.
constexpr int kMaxAnswers = 64;
constexpr std::size_t kMaxLocation = 512;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}
}  // namespace

std::string ssdpLocation(const std::string& answer) {
  auto eol = answer.find("\r\n");
  if (eol == std::string::npos) return "";
  std::string status = answer.substr(0, eol);
  if (status.rfind("HTTP/1.", 0) != 0 || status.find(" 200") == std::string::npos) return "";
  for (std::size_t at = eol + 2; at < answer.size();) {
    auto end = answer.find("\r\n", at);
    if (end == std::string::npos) break;  // a line without its end: cut short
    std::string line = answer.substr(at, end - at);
    at = end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos || lower(trim(line.substr(0, colon))) != "location") continue;
    std::string v = trim(line.substr(colon + 1));
    if (v.size() > kMaxLocation || lower(v.substr(0, 7)) != "http://") return "";
    for (char c : v)
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "";
    return v;
  }
  return "";
}

std::vector<std::string> ssdpFindGateways(Duration wait, std::size_t max) {
  std::vector<std::string> out;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return out;
  unsigned char ttl = 2;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  std::string search = kSearch;
  // Twice, as UPnP discovery advises for a network that may drop datagrams.
  bool sent = false;
  for (int i = 0; i < 2; i++)
    sent = sendto(fd, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0 || sent;
  auto until = std::chrono::steady_clock::now() + wait;
  char buf[kMaxAnswer];
  for (int answers = 0; sent && answers < kMaxAnswers && out.size() < max;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) continue;  // an ICMP error for our search; the wait goes on
    answers++;
    std::string loc = ssdpLocation(std::string(buf, static_cast<std::size_t>(n)));
    if (!loc.empty() && std::find(out.begin(), out.end(), loc) == out.end()) out.push_back(loc);
  }
  close(fd);
  return out;
}

}  // namespace lk::p2p
