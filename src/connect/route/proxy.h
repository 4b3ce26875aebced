#pragma once
// The front proxy of a browser route: a small streaming reverse proxy on
// 127.0.0.1 that sends each browser request either to the server's LAN
// address (HTTPS pinned to its leaf certificate when a fingerprint is known)
// or into the internal forward of the peer link. Which way is the route's
// business (ProxyRoute); this file moves the bytes.
//
// Per request: the head is read within 30 s (at most 64 KiB), an idle
// kept-alive connection closes after 120 s, the server's answer head must come
// within 300 s, and bodies are streamed both ways in 64 KiB pieces, so neither
// a slow nor a huge request or answer holds more than one piece in memory.
// Bodies and protocol upgrades (101, WebSockets; a byte tunnel) have no idle
// limit: a quiet WebSocket or a slow stream of a server's page lives as long
// as both ends keep it, and TCP keep-alive finds a server that went away.
// Only the Host names of this proxy are served (a page on another name that
// resolves to 127.0.0.1 gets 403), so another web site cannot reach the server
// through it.
//
// Connections toward the servers are kept alive for the next request, at most
// 16 idle per upstream and each for at most 90 s; a TLS connection is kept
// under its pinned fingerprint, so it only serves requests for that pin (each
// new one is checked when made). Only a connection whose answer was read to
// its end goes back. A request that finds its kept connection closed by the
// server before any answer goes again on a new one when that is safe (nothing
// of its body read yet, or no body and an idempotent method).
//
// Browser connections: every front proxy of one ProxyIo counts against one
// cap, kMaxBrowserConnections. When it is reached, a new connection takes
// the place of the one waiting longest for a request (fresh and silent, or
// kept alive between requests), else of the one that has been sending its
// request head longest; the one it pushes out is closed at once, so its
// descriptor is free before the new one is served. A connection whose
// request is being handled (an upgraded tunnel and a streamed body too) is
// never closed for room; when every one is, the new connection is closed.
// So idle connections, however many, cost connections and never the
// descriptors the rest of the app lives on.
//
// The cap fits the app's open files under a soft limit of 1024 (the app
// keeps it at most FD_SETSIZE). At most, with three servers open:
//   browser connections, all routes           128
//   their server connections while answered   256  two each over the peer
//                                                  link (ours and the internal
//                                                  forward's accepted end)
//   kept idle server connections              144  16 per upstream, LAN and
//                                                  peer link: 48 a route
//   the page's local server                   129  128 and its listener
//   the app at rest (node, log, listeners)     30
//   home-server calls, backup, descriptions  ~330  what is left; an HTTP
//                                                  client call holds four (its
//                                                  socket, epoll, eventfd and
//                                                  timerfd)
// When that still runs short, accepts wait and try again.
//
// Threading: every front proxy runs on the one I/O thread of its ProxyIo;
// ProxyRoute's functions are called on that thread and must not block. The
// thread starts with the first listen (a later one tries again when the
// system refuses it). Resources the system refuses (descriptors, a thread)
// are errors of listen or end the one connection that needed them.
// Boost.Asio, Beast and OpenSSL stay inside proxy.cpp.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lk::connect {

// Where one request goes: "host:port" (also the Host header sent), plain or
// TLS with a pinned leaf fingerprint.
struct Upstream {
  std::string host;
  bool tls = false;
  std::string fingerprint;
  std::chrono::milliseconds dialTimeout{10000};
};

class ProxyRoute {
 public:
  virtual ~ProxyRoute() = default;
  // The LAN upstream while the route is at home, else nothing.
  virtual std::optional<Upstream> lanUpstream() = 0;
  // The peer link's upstream (the internal forward on 127.0.0.1).
  virtual Upstream peerUpstream() = 0;
  // A request to the LAN failed on the server's side (why: the error text).
  virtual void lanFailed(const std::string& why) = 0;
};

struct ProxyLimits {
  std::chrono::milliseconds headerTime{30000};    // a request head, from its first byte
  std::chrono::milliseconds idleTime{120000};     // a kept-alive connection between requests
  std::chrono::milliseconds answerTime{300000};   // the server's answer head
  std::chrono::milliseconds ioIdle{300000};       // writing a head or an error answer
  std::chrono::milliseconds tlsTime{5000};        // TLS handshake toward the LAN
  std::size_t maxHeader = 64 * 1024;
  std::chrono::milliseconds keptIdle{90000};      // an idle connection toward a server
  std::size_t keptPerUpstream = 16;               // idle connections kept per upstream
};

// Browser connections of all routes together (see the budget above).
inline constexpr std::size_t kMaxBrowserConnections = 128;

// The I/O thread shared by the front proxies, and their browser connections
// with the cap on them; stops and joins the thread on destruction (close
// every proxy first).
class ProxyIo {
 public:
  explicit ProxyIo(std::size_t maxBrowserConnections = kMaxBrowserConnections);
  ~ProxyIo();
  ProxyIo(const ProxyIo&) = delete;
  ProxyIo& operator=(const ProxyIo&) = delete;

  // The open browser connections by what they are doing (tests, diagnostics;
  // any thread).
  struct Browsers {
    std::size_t waiting = 0;  // for a request: fresh, or between requests
    std::size_t reading = 0;  // sending a request head
    std::size_t busy = 0;     // a request being handled
  };
  Browsers browsers() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class FrontProxy {
 public:
  // Listens on 127.0.0.1:port (close-on-exec) and serves there. hostNames are
  // the names the browser may use besides "127.0.0.1" and "localhost"; the
  // Host header must be one of them with this port. The error is the listen
  // error, or what the system refused the proxy (its I/O thread, a descriptor).
  static Result<std::unique_ptr<FrontProxy>> listen(ProxyIo& io, int port, std::shared_ptr<ProxyRoute> route,
                                                    std::vector<std::string> hostNames, ProxyLimits limits = {});
  ~FrontProxy();  // closes
  FrontProxy(const FrontProxy&) = delete;
  FrontProxy& operator=(const FrontProxy&) = delete;

  int port() const { return port_; }
  // Closes the listener and every open connection (browser and server side).
  // Returns at once; may be called from any thread, more than once.
  void close();

  struct Shared;

 private:
  FrontProxy(std::shared_ptr<Shared> s, int port) : s_(std::move(s)), port_(port) {}
  std::shared_ptr<Shared> s_;
  int port_;
};

// Whether a Location value starts with "http://" or "https://" + host, the
// host followed by the end, "/", "?" or "#"; then the value with that prefix
// replaced by "http://" + frontHost, else nothing.
std::optional<std::string> rewriteLocation(std::string_view location, std::string_view host,
                                           std::string_view frontHost);

}  // namespace lk::connect
