/*
 * Runs the fake home server as a child process. The constructor reads its first stdout line, a
 * JSON object with ports and certificate fingerprint; every later call is one HTTP/1.1 exchange
 * with its /_fake control endpoints on the HTTP port. Start errors are stored rather than thrown,
 * and a failed control call becomes a gtest failure with an empty result.
 */
#include "support/fakehome.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"
#include "support/subprocess.h"

namespace lk::test {

using Json = nlohmann::json;

std::string FakeRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Names compare without regard to ASCII case and the first match wins, so a repeated header
    // gives its first value.
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool FakeRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (equalFoldASCII(h.first, name)) return true;
  }
  return false;
}

FakeHome::FakeHome() : proc_(std::make_unique<Subprocess>()) {
  if (Error e = proc_->start({helperPath("fakehome")})) {
    startErr_ = wrapf("start fakehome", e);
    return;
  }
  // Waits up to 20 seconds for the port report.
  auto line = proc_->readLine(std::chrono::seconds(20));
  if (!line) {
    startErr_ = wrapf("fakehome did not report its ports", line.error());
    return;
  }
  // Parsing without exceptions turns a malformed line into a discarded value, which is_object
  // rejects.
  Json j = Json::parse(*line, nullptr, false);
  if (!j.is_object()) {
    startErr_ = Error::New("fakehome: unexpected first line " + quote(*line));
    return;
  }
  // Members missing from the report leave the ports at 0 and the fingerprint empty.
  port_ = j.value("http", 0);
  tlsPort_ = j.value("https", 0);
  fingerprint_ = j.value("fingerprint", "");
}

FakeHome::~FakeHome() {
  // Closing stdin asks the server to end; if it has not ended within 2 seconds, it is terminated.
  proc_->closeStdin();  // it ends on its own when its input ends
  if (!proc_->wait(std::chrono::seconds(2))) proc_->terminate();
}

std::string FakeHome::base() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeHome::tlsBase() const { return "https://127.0.0.1:" + std::to_string(tlsPort_); }

void FakeHome::setHello(const Json& members) { control("POST", "/_fake/hello", members.dump()); }

void FakeHome::script(const std::string& path, const FakeReply& r) {
  Json j{{"path", path},   {"method", r.method}, {"status", r.status}, {"delayMs", r.delayMs},
         {"times", r.times}, {"close", r.close},  {"headers", r.headers}};
  // The body is sent as base64 because it may hold any bytes.
  j["bodyB64"] = base64StdEncode(r.body);
  // Padding fields are sent only when padding or a tail was asked for.
  if (r.padCount > 0 || !r.padTail.empty()) {
    j["padCount"] = r.padCount;
    j["padChar"] = std::string(1, r.padChar);
    j["tailB64"] = base64StdEncode(r.padTail);
  }
  control("POST", "/_fake/script", j.dump());
}

void FakeHome::bk(const Json& settings) { control("POST", "/_fake/bk", settings.dump()); }

Json FakeHome::bkState() {
  Json j = Json::parse(control("GET", "/_fake/bkstate", ""), nullptr, false);
  // An unparseable or empty answer, as after a failed control call, becomes an empty object.
  return j.is_discarded() ? Json::object() : j;
}

void FakeHome::ai(const Json& settings) { control("POST", "/_fake/ai", settings.dump()); }

Json FakeHome::aiState() {
  Json j = Json::parse(control("GET", "/_fake/aistate", ""), nullptr, false);
  return j.is_discarded() ? Json::object() : j;
}

void FakeHome::reset() { control("POST", "/_fake/reset", ""); }

std::vector<FakeRequest> FakeHome::requests() {
  std::vector<FakeRequest> out;
  Json arr = Json::parse(control("GET", "/_fake/requests", ""), nullptr, false);
  if (!arr.is_array()) return out;
  for (const auto& r : arr) {
    FakeRequest q;
    q.method = r.value("method", "");
    q.target = r.value("target", "");
    q.path = r.value("path", "");
    q.tls = r.value("tls", false);
    q.size = r.value("size", 0ull);
    // Each header arrives as a two-element array of name and value.
    for (const auto& h : r["headers"]) q.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    auto body = base64StdDecode(r.value("bodyB64", ""));
    if (body) q.body = *body;
    out.push_back(std::move(q));
  }
  return out;
}

std::vector<FakeRequest> FakeHome::requests(const std::string& path) {
  auto all = requests();
  // Matches on path rather than target, so the query makes no difference.
  std::erase_if(all, [&](const FakeRequest& r) { return r.path != path; });
  return all;
}

std::string FakeHome::control(const std::string& method, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "fakehome control: socket";
    return {};
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string resp;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    // With Connection: close, the server ends the connection after answering, so the reading loop
    // below takes everything up to the close as the response.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < req.size()) {
      ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      // A failed send stops writing; the status check below then reports the failure.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      resp.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  auto split = resp.find("\r\n\r\n");
  // Only a 200 answer with an end of headers counts, and everything after the blank line is
  // returned as the body.
  if (resp.rfind("HTTP/1.1 200", 0) != 0 || split == std::string::npos) {
    ADD_FAILURE() << "fakehome control " << method << " " << path << " failed: " << resp.substr(0, 200);
    return {};
  }
  return resp.substr(split + 4);
}

}  // namespace lk::test
