#include "connect/route/proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <cerrno>
#include <future>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/text.h"
#include "base/thread_start.h"
#include "connect/common/connection_cap.h"
#include "connect/route/idle_pool.h"
#include "http/http_client.h"

namespace lk::connect {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::chrono::milliseconds kAcceptPause{50};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class S>
void expire(S& s, std::chrono::milliseconds d) {
  beast::get_lowest_layer(s).expires_after(d);
}

// Bodies and tunnels wait as long as both ends keep the connection.
template <class S>
void noLimit(S& s) {
  beast::get_lowest_layer(s).expires_never();
}

// The hop-by-hop headers of HTTP/1.1 and the ones a Connection header names.
void dropHopByHop(bhttp::fields& f) {
  std::vector<std::string> named;
  for (auto it = f.find(bhttp::field::connection); it != f.end() && it->name() == bhttp::field::connection; ++it) {
    for (auto tokn : bhttp::token_list(it->value())) named.emplace_back(tokn);
  }
  for (const std::string& n : named) f.erase(n);
  for (auto name : {bhttp::field::connection, bhttp::field::proxy_connection, bhttp::field::keep_alive,
                    bhttp::field::proxy_authenticate, bhttp::field::proxy_authorization, bhttp::field::te,
                    bhttp::field::trailer, bhttp::field::transfer_encoding, bhttp::field::upgrade}) {
    f.erase(name);
  }
}

// Whether the request asks for a protocol upgrade (Connection names "upgrade").
bool wantsUpgrade(const bhttp::fields& f) {
  if (f.find(bhttp::field::upgrade) == f.end()) return false;
  for (auto it = f.find(bhttp::field::connection); it != f.end() && it->name() == bhttp::field::connection; ++it) {
    for (auto tokn : bhttp::token_list(it->value())) {
      if (beast::iequals(tokn, "upgrade")) return true;
    }
  }
  return false;
}

struct HostPort {
  std::string host, port;
};
HostPort splitHostPort(const std::string& hp, bool tls) {
  HostPort r;
  std::string_view s = hp;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    r.host = std::string(s.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':') {
      r.port = std::string(s.substr(close + 2));
    }
  } else if (auto c = s.rfind(':'); c != std::string_view::npos && s.find(':') == c) {
    r.host = std::string(s.substr(0, c));
    r.port = std::string(s.substr(c + 1));
  } else {
    r.host = std::string(s);
  }
  if (r.port.empty()) r.port = tls ? "443" : "80";
  return r;
}

// What the browser's request said before its head was rewritten.
struct ReqInfo {
  bool keep = true;        // the browser keeps the connection
  unsigned version = 11;   // 10 or 11
  bool expect100 = false;  // "Expect: 100-continue"
  bool upgrade = false;    // a protocol upgrade (WebSocket)
  std::string frontHost;   // its Host header
};

// What became of one try toward an upstream.
struct Attempt {
  bool answered = false;     // the server's answer reached the browser (or started to)
  bool keep = false;         // the browser connection may carry another request
  bool dialFailed = false;   // the connection to the server could not be made
  bool browserGone = false;  // the browser side failed or went away
  bool again = false;        // a kept connection failed before the request took effect: send it on a new one
  bool reusable = false;     // the server connection is at a clean end and may serve the next request
  std::string err;           // the failure's text
};

// Methods whose repetition has the effect of one request (RFC 9110, 9.2.2).
bool idempotent(bhttp::verb m) {
  switch (m) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::options:
    case bhttp::verb::trace:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
      return true;
    default:
      return false;
  }
}

// A kept connection the server ended while it waited: the answer's read ended
// before a byte came.
bool endedBeforeAnswer(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::ssl::error::stream_truncated;
}

// Whether a waiting connection is still as the last answer left it: nothing
// arrived since, not even its end (the server closing it, or a TLS alert).
bool quietSinceKept(tcp::socket& s) {
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Probes a quiet server connection, so that a server gone without a word (off
// the network, switched off) ends a body or tunnel that has no idle limit:
// 15 s quiet, then a probe every 15 s, 9 unanswered ones end it.
void keepAliveProbes(tcp::socket& s) {
  int on = 1, idle = 15, interval = 15, count = 9;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The key of an upstream's kept connections: scheme, host and, for TLS, the
// pin the connection was checked against.
std::string keptKey(const Upstream& up) {
  return up.tls ? "https://" + up.host + "#" + asciiLower(up.fingerprint) : "http://" + up.host;
}

}  // namespace

// ---- I/O thread ----

using BrowserConns = ConnectionCap<tcp::socket*>;
using BrowserState = BrowserConns::State;

struct ProxyIo::Impl {
  explicit Impl(std::size_t cap) : browsers(cap) {}

  // Starts the thread unless it runs; the error when the system refuses it.
  Error start() {
    std::lock_guard lock(startMu);
    if (thread.joinable()) return {};
    auto t = startThread([this] { run(); });
    if (!t) return wrapf("proxy I/O thread", t.error());
    thread = std::move(*t);
    return {};
  }

  void run() {
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception&) {
        // A handler failed (it had no error path of its own): the other
        // routes' connections go on.
      }
    }
    ran.set_value();
  }

  // Before io: the connections it names leave it as io's work is destroyed.
  BrowserConns browsers;  // only changed on the I/O thread
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::mutex startMu;  // thread
  std::promise<void> ran;
  std::thread thread;
};

ProxyIo::ProxyIo(std::size_t maxBrowserConnections) : impl_(std::make_unique<Impl>(maxBrowserConnections)) {}

ProxyIo::~ProxyIo() {
  // Closed proxies have closed their sockets, so their connections end by
  // themselves; a name lookup still running is given a few seconds.
  impl_->work.reset();
  if (!impl_->thread.joinable()) return;
  if (impl_->ran.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) impl_->io.stop();
  impl_->thread.join();
}

ProxyIo::Browsers ProxyIo::browsers() const {
  const BrowserConns& b = impl_->browsers;
  return {b.count(BrowserState::Waiting), b.count(BrowserState::Reading), b.count(BrowserState::Busy)};
}

// ---- One front proxy ----

struct FrontProxy::Shared : std::enable_shared_from_this<FrontProxy::Shared> {
  // Throws when the system refuses what its members need (the context's
  // reactor comes with its first I/O object).
  Shared(ProxyIo::Impl& pio, std::shared_ptr<ProxyRoute> r, ProxyLimits l)
      : io(pio.io), browsers(pio.browsers), acceptor(io), route(std::move(r)), limits(l),
        tls(asio::ssl::context::tls_client), sweepTimer(io), kept(l.keptPerUpstream, l.keptIdle) {
    tls.set_verify_mode(asio::ssl::verify_none);  // the leaf's fingerprint is checked instead
  }

  // One connection toward a server: plain, or TLS whose leaf matched the pin
  // when it was made. Its socket is in `sockets` while it lives.
  struct UpConn {
    UpConn(Shared& s, beast::tcp_stream st) : sh(s), plain(std::move(st)) { track(); }
    ~UpConn() { sh.sockets.erase(it); }
    UpConn(const UpConn&) = delete;
    UpConn& operator=(const UpConn&) = delete;

    void startTls() {
      sh.sockets.erase(it);
      tls.emplace(std::move(*plain), sh.tls);
      plain.reset();
      track();
    }
    tcp::socket& socket() { return tls ? beast::get_lowest_layer(*tls).socket() : plain->socket(); }

    Shared& sh;
    std::optional<beast::tcp_stream> plain;  // exactly one of plain and tls
    std::optional<TlsStream> tls;
    bool reused = false;  // served a request before

   private:
    void track() { it = sh.sockets.insert(sh.sockets.end(), &socket()); }
    std::list<tcp::socket*>::iterator it;
  };
  struct Dialed {
    std::unique_ptr<UpConn> conn;
    Attempt failed;  // when conn is null
  };

  asio::io_context& io;
  BrowserConns& browsers;  // of every proxy on this I/O thread
  tcp::acceptor acceptor;
  std::shared_ptr<ProxyRoute> route;
  ProxyLimits limits;
  std::vector<std::string> hosts;  // accepted Host values, lower case
  asio::ssl::context tls;
  // The sockets of open connections (only touched on the I/O thread).
  std::list<tcp::socket*> sockets;
  bool closed = false;
  // Idle server connections (after `sockets`: they leave it when they go).
  asio::steady_timer sweepTimer;
  bool sweeping = false;
  IdlePool<std::unique_ptr<UpConn>> kept;

  void closeAll() {
    closed = true;
    error_code ec;
    acceptor.close(ec);
    sweepTimer.cancel();
    for (tcp::socket* s : sockets) s->close(ec);
    kept.clear();
  }

  // A kept connection toward the upstream that the server has left as it was.
  std::unique_ptr<UpConn> takeKept(const std::string& key) {
    while (auto c = kept.take(key, std::chrono::steady_clock::now())) {
      if (quietSinceKept((*c)->socket())) {
        (*c)->reused = true;
        return std::move(*c);
      }
    }
    return nullptr;
  }

  void keep(const std::string& key, std::unique_ptr<UpConn> c) {
    if (closed) return;
    kept.put(key, std::move(c), std::chrono::steady_clock::now());  // one pushed out is closed here
    if (sweeping) return;
    // One sweeper at a time: two would cancel each other's wait on the timer.
    sweeping = true;
    asio::co_spawn(io, sweep(), asio::detached);
  }

  // Closes idle connections as they reach their limit, while any wait.
  awaitable<void> sweep() {
    auto self = shared_from_this();
    while (!closed) {
      auto next = kept.nextExpiry();
      if (!next) break;
      sweepTimer.expires_at(*next);
      co_await sweepTimer.async_wait(tok);
      kept.expire(std::chrono::steady_clock::now());
    }
    sweeping = false;
  }

  // A browser connection, with its place under the cap while it lives (the
  // cap names its socket).
  struct Browser {
    Browser(BrowserConns& b, tcp::socket s) : browsers(b), stream(std::move(s)) {}
    ~Browser() {
      if (id) browsers.remove(*id);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;
    void set(BrowserState s) { browsers.set(*id, s, std::chrono::steady_clock::now()); }
    BrowserConns& browsers;
    beast::tcp_stream stream;
    std::optional<BrowserConns::Id> id;
  };

  // Keeps a socket in `sockets` while it lives (and the proxy's state with it).
  struct Tracked {
    Tracked(Shared& s, tcp::socket& sock) : sh(s.shared_from_this()) {
      it = sh->sockets.insert(sh->sockets.end(), &sock);
    }
    ~Tracked() { sh->sockets.erase(it); }
    std::shared_ptr<Shared> sh;
    std::list<tcp::socket*>::iterator it;
  };

  bool hostAllowed(std::string_view host) const {
    std::string h = asciiLower(host);
    for (const std::string& ok : hosts) {
      if (h == ok) return true;
    }
    return false;
  }

  awaitable<void> acceptLoop();
  awaitable<void> serve(std::unique_ptr<Browser> browser);
  awaitable<bool> handle(beast::tcp_stream& down, beast::flat_buffer& dbuf,
                         bhttp::request_parser<bhttp::buffer_body>& p);
  awaitable<Attempt> attempt(const Upstream& up, beast::tcp_stream& down, beast::flat_buffer& dbuf,
                             bhttp::request_parser<bhttp::buffer_body>& p, const ReqInfo& info);
  awaitable<Dialed> dial(const Upstream& up);
  awaitable<Attempt> exchangeOn(UpConn& c, const Upstream& where, beast::tcp_stream& down,
                                beast::flat_buffer& dbuf, bhttp::request_parser<bhttp::buffer_body>& p,
                                const ReqInfo& info);
  template <class Up>
  awaitable<Attempt> exchange(Up& up, bool reused, const Upstream& where, beast::tcp_stream& down,
                              beast::flat_buffer& dbuf, bhttp::request_parser<bhttp::buffer_body>& p,
                              const ReqInfo& info);
  awaitable<void> answer(beast::tcp_stream& down, bhttp::status st, std::string type, std::string body);
};

namespace {

// One direction of a message body: pieces read with the parser from `in` and
// written with the serializer to `out`. 0: complete; 1: `in` failed; 2: `out` failed.
template <bool isRequest, class In, class Out>
awaitable<int> relayBody(In& in, beast::flat_buffer& inBuf, bhttp::parser<isRequest, bhttp::buffer_body>& p,
                         bhttp::serializer<isRequest, bhttp::buffer_body>& sr, Out& out) {
  std::vector<char> buf(kPiece);
  for (int tail = 0; tail < 2; tail += p.is_done() ? 1 : 0) {
    if (!p.is_done()) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      noLimit(in);
      auto [ec, n] = co_await bhttp::async_read(in, inBuf, p, tok);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return 1;
      p.get().body().size = buf.size() - p.get().body().size;
      p.get().body().data = buf.data();
      p.get().body().more = !p.is_done();
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    noLimit(out);
    auto [ec, n] = co_await bhttp::async_write(out, sr, tok);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return 2;
    if (p.is_done() && sr.is_done()) co_return 0;
  }
  co_return 0;
}

template <class S>
void closeLowest(S& s) {
  error_code ec;
  beast::get_lowest_layer(s).socket().close(ec);
}

// Copies bytes from `in` to `out` until either side ends, then closes both.
template <class In, class Out>
awaitable<void> pipe(In& in, Out& out) {
  std::vector<char> buf(kPiece);
  for (;;) {
    noLimit(in);
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), tok);
    if (ec) break;
    noLimit(out);
    auto [ec2, m] = co_await asio::async_write(out, asio::buffer(buf.data(), n), tok);
    if (ec2) break;
  }
  closeLowest(in);
  closeLowest(out);
}

std::string dialError(const std::string& host, const error_code& ec) {
  return "dial tcp " + host + ": " + ec.message();
}

}  // namespace

awaitable<void> FrontProxy::Shared::acceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer pause(io);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(tok);
    if (ec) {
      if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // No descriptors or memory left for a moment (a connection that went
      // away before it was accepted is retried inside Asio): the waiting
      // connection stays queued, so retrying at once would spin the I/O
      // thread that serves every route until descriptors come free.
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(tok);
      continue;
    }
    auto browser = std::make_unique<Browser>(browsers, std::move(sock));
    auto admitted = browsers.admit(&browser->stream.socket(), std::chrono::steady_clock::now());
    error_code ignored;
    if (admitted.pushedOut) (*admitted.pushedOut)->close(ignored);  // its descriptor is free at once
    if (!admitted.id) continue;  // every connection is being answered: this one closes
    browser->id = admitted.id;
    asio::co_spawn(io, serve(std::move(browser)), asio::detached);
  }
}

awaitable<void> FrontProxy::Shared::answer(beast::tcp_stream& down, bhttp::status st, std::string type,
                                           std::string body) {
  bhttp::response<bhttp::string_body> res{st, 11};
  res.set(bhttp::field::content_type, type);
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  expire(down, limits.ioIdle);
  co_await bhttp::async_write(down, res, tok);
  closeLowest(down);
}

awaitable<void> FrontProxy::Shared::serve(std::unique_ptr<Browser> browser) {
  auto self = shared_from_this();  // lives as long as the connection
  if (closed) co_return;
  Browser& place = *browser;
  beast::tcp_stream& down = browser->stream;
  Tracked tracked(*this, down.socket());
  // An answer goes out as head and pieces: none may wait for the browser's ACK.
  error_code nd;
  down.socket().set_option(tcp::no_delay(true), nd);
  beast::flat_buffer dbuf;
  // The first head comes within its limit of the connection's opening.
  down.expires_after(limits.headerTime);
  for (bool first = true;; first = false) {
    if (dbuf.size() == 0) {
      // Waiting for a request; between requests the connection may idle, and
      // the next head then has its own limit.
      if (!first) {
        place.set(BrowserState::Waiting);
        down.expires_after(limits.idleTime);
      }
      auto [ec, n] = co_await down.async_read_some(dbuf.prepare(4096), tok);
      if (ec) co_return;
      dbuf.commit(n);
    }
    place.set(BrowserState::Reading);
    bhttp::request_parser<bhttp::buffer_body> p;
    p.header_limit(static_cast<std::uint32_t>(limits.maxHeader));
    p.body_limit(boost::none);  // streamed, never held whole
    if (!first) down.expires_after(limits.headerTime);
    auto [ec, n] = co_await bhttp::async_read_header(down, dbuf, p, tok);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await answer(down, bhttp::status::request_header_fields_too_large, "text/plain; charset=utf-8",
                        "431 Request Header Fields Too Large");
      } else if (ec.category() == error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await answer(down, bhttp::status::bad_request, "text/plain; charset=utf-8", "400 Bad Request");
      }
      co_return;
    }
    place.set(BrowserState::Busy);
    bool keep = co_await handle(down, dbuf, p);
    if (!keep || closed) co_return;
  }
}

awaitable<bool> FrontProxy::Shared::handle(beast::tcp_stream& down, beast::flat_buffer& dbuf,
                                           bhttp::request_parser<bhttp::buffer_body>& p) {
  auto& req = p.get();
  ReqInfo info;
  info.frontHost = std::string(req[bhttp::field::host]);
  if (!hostAllowed(info.frontHost)) {
    co_await answer(down, bhttp::status::forbidden, "text/plain; charset=utf-8", "forbidden");
    co_return false;
  }
  info.keep = p.keep_alive();
  info.version = req.version() == 10 ? 10 : 11;
  info.upgrade = wantsUpgrade(req);
  info.expect100 = beast::iequals(req[bhttp::field::expect], "100-continue");
  const bool upgrade = info.upgrade;
  std::string upgradeTo(req[bhttp::field::upgrade]);
  // Forwarding headers are neither passed on nor added; hop-by-hop headers end here.
  for (auto name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) req.erase(name);
  dropHopByHop(req);
  req.erase(bhttp::field::expect);  // we answer 100 Continue ourselves when the body is wanted
  if (upgrade) {
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, upgradeTo);
  }
  const bool noBody = p.is_done();
  if (!noBody && !p.content_length()) req.chunked(true);
  req.version(11);

  if (auto lan = route->lanUpstream()) {
    Attempt a = co_await attempt(*lan, down, dbuf, p, info);
    if (a.answered) co_return a.keep;
    if (a.browserGone) co_return false;
    route->lanFailed(a.err);
    if (!(a.dialFailed && noBody)) {
      co_await answer(down, bhttp::status::bad_gateway, "application/json", R"({"error":"offline"})");
      co_return false;
    }
  }
  Attempt a = co_await attempt(route->peerUpstream(), down, dbuf, p, info);
  if (a.answered) co_return a.keep;
  if (a.browserGone) co_return false;
  co_await answer(down, bhttp::status::bad_gateway, "application/json", R"({"error":"offline"})");
  co_return false;
}

awaitable<Attempt> FrontProxy::Shared::attempt(const Upstream& up, beast::tcp_stream& down,
                                               beast::flat_buffer& dbuf,
                                               bhttp::request_parser<bhttp::buffer_body>& p,
                                               const ReqInfo& info) {
  const std::string key = keptKey(up);
  // A kept connection first; when the server ended it just as the request
  // came, the request goes again on another (each try uses one up).
  while (std::unique_ptr<UpConn> c = takeKept(key)) {
    Attempt a = co_await exchangeOn(*c, up, down, dbuf, p, info);
    if (a.reusable) keep(key, std::move(c));
    if (!a.again) co_return a;
  }
  Dialed d = co_await dial(up);
  if (!d.conn) co_return d.failed;
  Attempt a = co_await exchangeOn(*d.conn, up, down, dbuf, p, info);
  if (a.reusable) keep(key, std::move(d.conn));
  co_return a;
}

awaitable<FrontProxy::Shared::Dialed> FrontProxy::Shared::dial(const Upstream& up) {
  Dialed d;
  Attempt& a = d.failed;
  HostPort hp = splitHostPort(up.host, up.tls);
  auto c = std::make_unique<UpConn>(*this, beast::tcp_stream(io));
  beast::tcp_stream& conn = *c->plain;
  conn.expires_after(up.dialTimeout);
  tcp::resolver resolver(io);
  error_code rec;
  tcp::resolver::results_type results;
  try {
    std::tie(rec, results) = co_await resolver.async_resolve(hp.host, hp.port, tok);
  } catch (const boost::system::system_error& e) {
    rec = e.code();  // the resolver's own thread could not start
  }
  if (rec) {
    a.dialFailed = true;
    a.err = dialError(up.host, rec);
    co_return d;
  }
  auto [cec, ep] = co_await conn.async_connect(results, tok);
  if (cec) {
    a.dialFailed = true;
    a.err = dialError(up.host, cec == beast::error::timeout ? asio::error::timed_out : cec);
    co_return d;
  }
  error_code opt;
  conn.socket().set_option(tcp::no_delay(true), opt);
  keepAliveProbes(conn.socket());
  if (!up.tls) {
    d.conn = std::move(c);
    co_return d;
  }

  c->startTls();
  TlsStream& ts = *c->tls;
  error_code notIP;
  asio::ip::make_address(hp.host, notIP);
  if (notIP) SSL_set_tlsext_host_name(ts.native_handle(), hp.host.c_str());
  expire(ts, limits.tlsTime);
  auto [hec] = co_await ts.async_handshake(asio::ssl::stream_base::client, tok);
  if (hec) {
    a.err = "tls: " + hec.message();
    co_return d;
  }
  // The leaf must be the pinned one before a byte of the request is sent.
  std::string der;
  if (X509* cert = SSL_get1_peer_certificate(ts.native_handle())) {
    int len = i2d_X509(cert, nullptr);
    if (len > 0) {
      der.resize(static_cast<std::size_t>(len));
      auto* out = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509(cert, &out);
    }
    X509_free(cert);
  }
  if (Error e = http::pinnedCert(up.fingerprint)(der)) {
    a.err = e.message();
    co_return d;
  }
  d.conn = std::move(c);
  co_return d;
}

awaitable<Attempt> FrontProxy::Shared::exchangeOn(UpConn& c, const Upstream& where, beast::tcp_stream& down,
                                                  beast::flat_buffer& dbuf,
                                                  bhttp::request_parser<bhttp::buffer_body>& p,
                                                  const ReqInfo& info) {
  if (c.tls) co_return co_await exchange(*c.tls, c.reused, where, down, dbuf, p, info);
  co_return co_await exchange(*c.plain, c.reused, where, down, dbuf, p, info);
}

template <class Up>
awaitable<Attempt> FrontProxy::Shared::exchange(Up& up, bool reused, const Upstream& where,
                                                beast::tcp_stream& down, beast::flat_buffer& dbuf,
                                                bhttp::request_parser<bhttp::buffer_body>& p,
                                                const ReqInfo& info) {
  Attempt a;
  auto& req = p.get();
  const bool head = req.method() == bhttp::verb::head;
  const bool browserKeep = info.keep;
  const unsigned browserVersion = info.version;
  const bool upgrade = info.upgrade;
  const bool bodyless = p.is_done();
  req.set(bhttp::field::host, where.host);

  // The request: head, then the body as it comes.
  {
    req.body().data = nullptr;
    req.body().size = 0;
    req.body().more = !p.is_done();
    bhttp::request_serializer<bhttp::buffer_body> sr{req};
    expire(up, limits.ioIdle);
    auto [ec, n] = co_await bhttp::async_write_header(up, sr, tok);
    if (ec) {
      a.err = ec.message();
      a.again = reused;  // nothing of the body is read yet
      co_return a;
    }
    if (!p.is_done() && info.expect100) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      expire(down, limits.ioIdle);
      auto [cec, cn] = co_await asio::async_write(down, asio::buffer(kContinue), tok);
      if (cec) {
        a.browserGone = true;
        co_return a;
      }
    }
    if (!sr.is_done()) {
      int r = co_await relayBody<true>(down, dbuf, p, sr, up);
      if (r == 1) {
        a.browserGone = true;
        co_return a;
      }
      if (r == 2) {
        a.err = "writing the request: connection lost";
        co_return a;
      }
    }
  }

  // The answer's head; interim answers other than 101 are skipped.
  beast::flat_buffer ubuf;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> rp;
  for (bool first = true;; first = false) {
    rp.emplace();
    rp->header_limit(static_cast<std::uint32_t>(limits.maxHeader));
    rp->body_limit(boost::none);
    if (head) rp->skip(true);
    expire(up, limits.answerTime);
    auto [ec, n] = co_await bhttp::async_read_header(up, ubuf, *rp, tok);
    if (ec) {
      a.err = ec == beast::error::timeout ? "timeout awaiting response headers" : ec.message();
      // A server that closed its kept connection as the request came has not
      // acted on it; only a request that may be sent twice goes again.
      a.again = reused && first && endedBeforeAnswer(ec) && bodyless && idempotent(req.method());
      co_return a;
    }
    unsigned code = rp->get().result_int();
    if (code >= 100 && code < 200 && code != 101) continue;
    break;
  }
  a.answered = true;

  auto& res = rp->get();
  const bool switching = res.result() == bhttp::status::switching_protocols && upgrade;
  const bool serverKeeps = rp->keep_alive() && !switching;
  std::string upgradeTo(res[bhttp::field::upgrade]);
  dropHopByHop(res);
  if (auto loc = res.find(bhttp::field::location); loc != res.end()) {
    if (auto moved = rewriteLocation(loc->value(), where.host, info.frontHost)) res.set(bhttp::field::location, *moved);
  }
  res.version(browserVersion == 10 ? 10 : 11);
  bool keep = browserKeep && !switching;
  if (switching) {
    res.set(bhttp::field::connection, "Upgrade");
    res.set(bhttp::field::upgrade, upgradeTo);
  } else if (!rp->is_done() && !rp->content_length()) {
    // Length unknown (chunked or up to the end): chunks for HTTP/1.1, the end for 1.0.
    if (browserVersion == 10) {
      keep = false;
    } else {
      res.chunked(true);
    }
  }
  if (!switching) res.keep_alive(keep);

  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = !rp->is_done();
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  expire(down, limits.ioIdle);
  auto [wec, wn] = co_await bhttp::async_write_header(down, sr, tok);
  if (wec) co_return a;  // keep false: the browser is gone
  if (switching) {
    // A tunnel from here: what either side sent past its head goes first.
    if (dbuf.size() > 0) {
      noLimit(up);
      auto [e1, n1] = co_await asio::async_write(up, dbuf.data(), tok);
      if (e1) co_return a;
      dbuf.consume(dbuf.size());
    }
    if (ubuf.size() > 0) {
      noLimit(down);
      auto [e2, n2] = co_await asio::async_write(down, ubuf.data(), tok);
      if (e2) co_return a;
      ubuf.consume(ubuf.size());
    }
    using namespace asio::experimental::awaitable_operators;
    co_await (pipe(down, up) && pipe(up, down));
    co_return a;
  }
  if (!sr.is_done()) {
    int r = co_await relayBody<false>(up, ubuf, *rp, sr, down);
    if (r != 0) co_return a;  // cut off: the browser sees the connection end
  }
  a.keep = keep;
  // The server's connection serves again only from a clean end: the answer
  // read whole and nothing after it.
  a.reusable = serverKeeps && rp->is_done() && ubuf.size() == 0;
  co_return a;
}

Result<std::unique_ptr<FrontProxy>> FrontProxy::listen(ProxyIo& pio, int port, std::shared_ptr<ProxyRoute> route,
                                                       std::vector<std::string> hostNames, ProxyLimits limits) {
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
  if (Error e = pio.impl().start()) return wrapf(where, e);
  asio::io_context& io = pio.impl().io;
  std::shared_ptr<Shared> s;
  try {
    s = std::make_shared<Shared>(pio.impl(), std::move(route), limits);
  } catch (const boost::system::system_error& e) {
    return Error::New(where + ": " + e.code().message());  // no descriptor for the reactor, or no memory
  }
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  s->acceptor.open(ep.protocol(), ec);
  // Connections the proxy closed itself linger in TIME_WAIT on this port; they
  // must not keep a new route of the same peer off its port.
  if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(ep, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New(where + ": bind: " + ec.message());
  int bound = s->acceptor.local_endpoint(ec).port();
  const std::string suffix = ":" + std::to_string(bound);
  s->hosts = {"127.0.0.1" + suffix, "localhost" + suffix};
  for (const std::string& n : hostNames) s->hosts.push_back(asciiLower(n) + suffix);
  asio::co_spawn(io, s->acceptLoop(), asio::detached);
  return std::unique_ptr<FrontProxy>(new FrontProxy(std::move(s), bound));
}

FrontProxy::~FrontProxy() { close(); }

void FrontProxy::close() {
  asio::post(s_->io, [s = s_] { s->closeAll(); });
}

std::optional<std::string> rewriteLocation(std::string_view location, std::string_view host,
                                           std::string_view frontHost) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!hasPrefix(location, scheme)) continue;
    std::string_view rest = location.substr(scheme.size());
    if (!hasPrefix(rest, host)) continue;
    rest.remove_prefix(host.size());
    // The host must end there: "http://10.0.0.5:80" is not a prefix of "http://10.0.0.5:8080".
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') continue;
    return "http://" + std::string(frontHost) + std::string(rest);
  }
  return std::nullopt;
}

}  // namespace lk::connect
