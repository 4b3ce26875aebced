#pragma once
// A fake home server's web service for the browser-route tests, in process on
// 127.0.0.1: plain HTTP or HTTPS with a certificate made at start (each
// server its own, so two servers give two fingerprints). Routes:
//   /rapi/hello     {"id","name","lan","tls"} as set with hello()
//   /echo...        JSON {"via","method","target","host","headers","body"}
//   /count          reads the body in pieces and answers its size (bodies of any size)
//   /big?n=N        N bytes of 'b' with no length (chunked)
//   /redirect?to=X  302 with Location X
//   /ws             WebSocket echo
//   /drip?before=B&gap=G  after B ms a chunked answer: "a", G ms later "b"
// Every request and connection is counted; close() makes the port refuse
// connections.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lk::connect::test {

class FakeLan {
 public:
  // name: reported in "via" of /echo answers; port: 0 for any free one.
  FakeLan(std::string name, bool tls, int port = 0);
  ~FakeLan();
  FakeLan(const FakeLan&) = delete;
  FakeLan& operator=(const FakeLan&) = delete;

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string base() const { return (tls_ ? "https://" : "http://") + hostPort(); }
  // Lower-case hexadecimal SHA-256 of the certificate (empty for plain HTTP).
  const std::string& fingerprint() const { return fp_; }

  void hello(nlohmann::json h);
  // Requests other than "/rapi/hello".
  int requests() const { return requests_; }
  // Connections accepted so far, and those open now.
  int connections() const { return connections_; }
  int openConnections();
  // Closes every open connection; the port still accepts new ones.
  void dropConnections();
  // From now on a request that comes on a connection that has served one
  // already ends that connection unanswered (counted as a request).
  void dropReused(bool on) { dropReused_ = on; }
  // The headers of the last /echo request (names lower case).
  nlohmann::json lastHeaders();
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool tls_;
  int port_ = 0;
  std::string fp_;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> dropReused_{false};
};

}  // namespace lk::connect::test
