#pragma once
// The app's HTTP client toward home servers and other loopback or LAN peers.
//
// One blocking exchange per call on a connection of its own, with
//  - one deadline for the whole exchange, redirects included;
//  - a cap on the answer body (a longer body is cut there and flagged);
//  - only http and https addresses;
//  - "localhost" and every name ending in ".localhost" dialled at 127.0.0.1 on
//    the same port, the request keeping its host name;
//  - redirects followed only within the same origin (scheme, host and port), so
//    headers that carry keys never travel to another host;
//  - HTTPS with the system's certificate check, or with a check of our own
//    on the server's leaf certificate (pinning), which then replaces it.
// Boost.Beast, Asio and OpenSSL stay inside http_client.cpp.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lk::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, the name matched without regard to case; empty
// when absent.
std::string headerValue(const Headers& headers, std::string_view name);

// Checks the server's leaf certificate (its DER bytes; empty when the server
// sent none). An error refuses the connection before anything is sent.
using CertCheck = std::function<Error(std::string_view leafDer)>;

// Lower-case hexadecimal SHA-256 of a certificate's DER bytes.
std::string certFingerprint(std::string_view der);

// Accepts only a certificate whose fingerprint equals `fingerprintHex` (either
// letter case): "no certificate" / "certificate fingerprint mismatch" otherwise.
CertCheck pinnedCert(std::string fingerprintHex);

enum class Redirects {
  None,        // every answer is returned as it came
  SameOrigin,  // follow up to 10 redirects within the request's origin
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;   // sent as given; Host and Content-Length are the client's
  std::string body;  // sent with Content-Length (also when empty, for POST and PUT)
};

struct HttpOptions {
  std::chrono::milliseconds timeout{30000};  // connect, send and the whole answer
  std::chrono::milliseconds connectTimeout{0};  // >0: a shorter limit for name lookup and dial
  std::size_t maxBody = 64 * 1024;           // 0: the body is not read at all
  CertCheck certCheck;                       // set: replaces the CA and host name check
  Redirects redirects = Redirects::SameOrigin;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;        // the body went on past maxBody and was cut there
  Error bodyError;               // reading the body failed after the headers; body holds what came
  bool redirectRefused = false;  // a redirect to another origin, returned unfollowed
  std::string url;               // the address that gave this answer
};

// One exchange. An error means no answer: an address that does not parse or
// is not http(s), a failed dial or handshake, the deadline before the answer's
// headers, or too many redirects. Neither this nor Session::send throws: a
// descriptor or thread that the system refuses is the exchange's error.
Result<HttpResponse> httpDo(const HttpRequest& req, const HttpOptions& opt);

// A connection kept alive across requests to one origin, for a caller that
// sends many requests in a row (each backup worker holds one). One owner, one
// request at a time. A request to another origin, an answer that was not read
// whole or that ends the connection, and every failure close it; the next
// request dials afresh, as it does when the server closed the kept connection
// while it was idle. A failed request is never sent again here: the caller
// decides. Redirects are never followed: the answer comes back as it came.
// Heavy libraries stay in the .cpp.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One exchange: method, address, headers as given, body sent with
  // Content-Length without a copy. opt.timeout covers the whole exchange.
  Result<HttpResponse> send(const std::string& method, const std::string& url, const Headers& headers,
                            std::string_view body, const HttpOptions& opt);
  // Drops the connection (also done by the destructor).
  void close();
  // Connections dialled so far (for tests of the reuse).
  int dials() const;

 private:
  Result<HttpResponse> exchange(const std::string& method, const std::string& url, const Headers& headers,
                                std::string_view body, const HttpOptions& opt);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An http(s) address as the client reads it.
struct Url {
  std::string url;         // normalised text, used for redirects and errors
  std::string scheme;      // "http" or "https"
  std::string host;        // as written, without brackets (for SNI and host checks)
  std::string dialHost;    // the host actually dialled ("localhost" names: 127.0.0.1)
  unsigned short port = 0;
  std::string hostHeader;  // host and port as written in the address
  std::string target;      // path and query
  bool literalIP = false;
};
// Refuses what the client would not dial: other schemes, no host, port 0.
Result<Url> parseUrl(std::string_view text);
// Same scheme, host (without regard to case) and port.
bool sameOrigin(const Url& a, const Url& b);
// The absolute address that a Location header names, seen from the address
// that answered; without its fragment.
Result<std::string> resolveLocation(std::string_view from, std::string_view location);

// Query escaping as HTML forms do it: unreserved characters stay, a blank
// becomes "+", every other byte %XX.
std::string queryEscape(std::string_view s);

// "a=1&b=x+y": names sorted, every name and value escaped with queryEscape.
using Query = std::map<std::string, std::vector<std::string>>;
std::string formEncode(const Query& q);

}  // namespace lk::http
