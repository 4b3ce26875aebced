#pragma once
// A small HTTP/1.1 client for the local chat server: one request per
// connection, bounded in time and in the bytes it accepts.
#include <chrono>
#include <cstddef>
#include <string>

namespace lk::lkdescribe {

struct HttpRequest {
  std::string method = "GET";
  std::string host;  // name or address; IPv6 without brackets
  std::string port;
  std::string target;
  std::string contentType;
  std::string body;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{60000};
  std::size_t maxResponseBytes = 8 << 20;
};

struct HttpResponse {
  bool ok = false;          // a complete response arrived
  bool connected = false;   // the connection was made
  int status = 0;
  std::string body;
  std::string error;        // why it failed
};

HttpResponse httpCall(const HttpRequest& req);

}  // namespace lk::lkdescribe
