#pragma once
// Two of our own endpoints on 127.0.0.1 with a self-signed server certificate.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quic/connection.h"
#include "quic/endpoint.h"

namespace lk::quic::testing {

inline Settings TestSettings(const std::string& alpn = "lk-test") {
  Settings s;
  s.tls.alpn = {alpn};
  s.tls.serverName = "localhost";
  s.tls.verifyPeer = [](const std::vector<std::vector<std::uint8_t>>& chain) { return !chain.empty(); };
  return s;
}

// A server's settings: a self-signed certificate, no client certificate asked.
inline Settings TestServerSettings() {
  Settings s = TestSettings();
  std::string err;
  s.tls.credentials = TlsCredentials::SelfSigned("localhost", &err);
  s.tls.verifyPeer = nullptr;
  return s;
}

inline Time In(std::chrono::milliseconds d) { return Now() + d; }

struct Pair {
  std::shared_ptr<Endpoint> server, client;
  std::shared_ptr<Connection> sc, cc;
  Settings serverSettings, clientSettings;

  Pair() : serverSettings(TestSettings()), clientSettings(TestSettings()) {
    std::string err;
    serverSettings.tls.credentials = TlsCredentials::SelfSigned("localhost", &err);
    serverSettings.tls.verifyPeer = nullptr;
  }
  // Opens both endpoints and connects; false (with a test failure) when it did not work.
  // Opens the server endpoint alone (for tests that put a relay in between).
  bool Listen() {
    std::string err;
    server = Endpoint::Open("127.0.0.1:0", &err);
    if (!server) {
      ADD_FAILURE() << err;
      return false;
    }
    server->Listen(serverSettings);
    return true;
  }
  // Listens and connects (with the client endpoint already set, if any),
  // through a relay on viaPort when given.
  bool Connect(std::uint16_t viaPort = 0) {
    std::string err;
    if (!server && !Listen()) return false;
    if (!client) client = Endpoint::Open("127.0.0.1:0", &err);
    if (!client) {
      ADD_FAILURE() << err;
      return false;
    }
    QuicError e;
    cc = client->Dial("127.0.0.1:" + std::to_string(viaPort ? viaPort : server->LocalPort()), clientSettings,
                      In(std::chrono::seconds(5)), &e);
    if (!cc) {
      ADD_FAILURE() << "dial: " << e.message;
      return false;
    }
    sc = server->Accept(In(std::chrono::seconds(5)), &e);
    if (!sc) {
      ADD_FAILURE() << "accept: " << e.message;
      return false;
    }
    return true;
  }
  ~Pair() {
    if (client) client->Close();
    if (server) server->Close();
  }
};

}  // namespace lk::quic::testing
