#pragma once
// Runs the fake home server (tests/fixtures/fakehome_main.cpp) for a test:
// starts it on ports of its own choosing, scripts its answers and hello, and
// reads back the requests it received. The server ends with this object.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lk::test {

class Subprocess;

// One scripted answer for a path, e.g.
//   FakeReply(302).header("Location", "/b").uses(1)
struct FakeReply {
  explicit FakeReply(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}
  FakeReply& header(std::string name, std::string value) {
    headers[std::move(name)] = std::move(value);
    return *this;
  }
  FakeReply& delay(int ms) {  // before the answer's headers
    delayMs = ms;
    return *this;
  }
  FakeReply& uses(int n) {  // serves n requests, then the next script or route answers
    times = n;
    return *this;
  }
  FakeReply& drop() {  // closes the connection without an answer
    close = true;
    return *this;
  }
  // Appends n copies of c and then tail to the body, made by the server, so
  // that large answers cost nothing to script.
  FakeReply& pad(std::size_t n, char c = 'x', std::string tail = {}) {
    padCount = n;
    padChar = c;
    padTail = std::move(tail);
    return *this;
  }
  FakeReply& only(std::string m) {  // only for requests with this method
    method = std::move(m);
    return *this;
  }

  int status;
  std::string body;  // any bytes
  std::map<std::string, std::string> headers;
  int delayMs = 0;
  int times = 0;  // 0: for good
  bool close = false;
  std::string method;
  std::size_t padCount = 0;
  char padChar = 'x';
  std::string padTail;
};

// One request as the server received it.
struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // the first MiB
  std::uint64_t size = 0;
  bool tls = false;

  // The first value of a header (name matched without regard to case), and
  // whether the request carried it at all.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

class FakeHome {
 public:
  // Starts the server; check started() before using it.
  FakeHome();
  ~FakeHome();
  FakeHome(const FakeHome&) = delete;
  FakeHome& operator=(const FakeHome&) = delete;

  const Error& started() const { return startErr_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t tlsPort() const { return tlsPort_; }
  // Hexadecimal SHA-256 of the HTTPS certificate (made for this run).
  const std::string& fingerprint() const { return fingerprint_; }
  std::string base() const;     // "http://127.0.0.1:PORT"
  std::string tlsBase() const;  // "https://127.0.0.1:PORT"

  // Replaces members of the "/rapi/hello" answer (id, name, lan, tls); a null
  // member removes it. The default is id "fakehome", name "Fake Home", lan
  // base(), tls "".
  void setHello(const nlohmann::json& members);
  void script(const std::string& path, const FakeReply& reply);
  void reset();  // scripts, records and hello back to the start
  std::vector<FakeRequest> requests();
  // Backup settings of the fake (POST /_fake/bk) and its stored backup state
  // (GET /_fake/bkstate); see fakehome_main.cpp.
  void bk(const nlohmann::json& settings);
  nlohmann::json bkState();
  // The description side (POST /_fake/ai, GET /_fake/aistate): the account's
  // items, their results and scripted failures; see fixtures/fakehome_ai.h.
  void ai(const nlohmann::json& settings);
  nlohmann::json aiState();
  std::vector<FakeRequest> requests(const std::string& path);

 private:
  // One control exchange over a fresh connection; gtest failure on error.
  std::string control(const std::string& method, const std::string& path, const std::string& body);

  std::unique_ptr<Subprocess> proc_;
  Error startErr_;
  std::uint16_t port_ = 0, tlsPort_ = 0;
  std::string fingerprint_;
};

}  // namespace lk::test
