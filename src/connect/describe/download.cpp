/*
 * Fetches one URL by GET over TCP or TLS with Boost.Asio and Beast, following redirects.
 * httpStream parses the URL and turns any thrown exception into an error. streamHops makes a fresh
 * io_context and Link for each hop, writes the request and reads the header. It then either moves
 * on to the redirect target, or hands the status to onStatus and the body pieces to onData.
 * Link::run drives one asynchronous operation at a time until it completes or the idle limit
 * passes. So every connect, handshake, write and read gets its own limit, and the transfer as a
 * whole has none.
 */
#include "connect/describe/download.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/text.h"

namespace lk::connect {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Steady = std::chrono::steady_clock;

// hop counts from 0 and is checked before each redirect is followed: ten redirects are followed
// and the eleventh fails.
constexpr int kMaxRedirects = 10;
// The body buffer handed to the parser for each read, and so the largest piece onData ever
// receives.
constexpr std::size_t kPiece = 1u << 20;

// Takes the place of OpenSSL's chain verification. The leaf certificate is DER-encoded, or left
// empty when it is absent or cannot be encoded, and handed to the caller's check.
int verifyThunk(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<const http::CertCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::string der;
  if (leaf) {
    int n = i2d_X509(leaf, nullptr);
    if (n > 0) {
      der.resize(static_cast<std::size_t>(n));
      auto* p = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509(leaf, &p);
    }
  }
  // A truthy result from the check counts as a failure: the store records an application
  // verification error and the handshake fails.
  if ((*check)(der)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// One connection; every operation has the idle limit as its own deadline.
class Link {
 public:
  Link(asio::io_context& ioc, std::chrono::milliseconds idle) : ioc_(ioc), idle_(idle), sock_(ioc) {}
  ~Link() { close(); }

  template <class Start>
  error_code run(Start&& start) {
    // start receives a completion handler that stores the error and sets done; that handler refers
    // to this frame's locals.
    bool done = false;
    error_code ec;
    start([&](error_code e) {
      ec = e;
      done = true;
    });
    // The deadline counts from the start of this one operation; with an idle of 120 s, each read
    // may wait up to 120 s.
    auto deadline = Steady::now() + idle_;
    ioc_.restart();
    while (!done && ioc_.run_one_until(deadline) > 0) {
    }
    if (done) return ec;
    // On a timeout the socket is closed so the pending operation completes as aborted. The context
    // then runs until the handler has fired, so the handler never runs after this frame returns.
    close();
    ioc_.restart();
    while (!done && ioc_.run_one() > 0) {
    }
    return asio::error::timed_out;
  }

  Error dial(const http::Url& w, const http::CertCheck& check) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(w.dialHost.c_str(), nullptr, &hints, &res); rc != 0)
      return Error::New(format("lookup {}: {}", w.host, gai_strerror(rc)));
    std::string last = "no address";
    bool connected = false;
    for (addrinfo* ai = res; ai && !connected; ai = ai->ai_next) {
      tcp::endpoint ep;
      // An address too large for an endpoint is skipped.
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.port(w.port);
      error_code ec;
      if (sock_.is_open()) sock_.close(ec);
      // The socket is made by hand so it carries SOCK_CLOEXEC and is not inherited across exec by
      // processes started later.
      int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) {
        last = std::strerror(errno);
        continue;
      }
      sock_.assign(ep.protocol(), fd, ec);
      // When assign fails, the descriptor was not taken over, so it is closed here.
      if (ec) {
        ::close(fd);
        last = ec.message();
        continue;
      }
      ec = run([&](auto h) { sock_.async_connect(ep, [h](error_code e) mutable { h(e); }); });
      // The first address that connects ends the loop; last keeps the most recent reason for the
      // error message.
      if (!ec) connected = true;
      else last = ec == asio::error::timed_out ? "timeout" : ec.message();
    }
    freeaddrinfo(res);
    if (!connected) return Error::New(format("dial tcp {}:{}: {}", w.host, w.port, last));
    // Plain http needs nothing more than the TCP connection.
    if (w.scheme != "https") return {};
    tls_ = true;
    ctx_.emplace(ssl::context::tls_client);
    SSL_CTX* c = ctx_->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    if (check) {
      // The check is passed by address, so it must outlive the handshake; it is opt.certCheck,
      // which lives for the whole of streamHops. With a check set, no system trust store is
      // loaded.
      SSL_CTX_set_cert_verify_callback(c, verifyThunk, const_cast<http::CertCheck*>(&check));
    } else {
      SSL_CTX_set_default_verify_paths(c);
    }
    // SSL_VERIFY_PEER makes a failed verification abort the handshake.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    stream_.emplace(sock_, *ctx_);
    SSL* s = stream_->native_handle();
    // The server name (SNI) is sent only for host names, never for a literal IP address.
    if (!w.literalIP) SSL_set_tlsext_host_name(s, w.host.c_str());
    if (!check) {
      // Name or IP matching against the certificate is set up only when the system check is in
      // use.
      X509_VERIFY_PARAM* p = SSL_get0_param(s);
      if (w.literalIP) X509_VERIFY_PARAM_set1_ip_asc(p, w.host.c_str());
      else X509_VERIFY_PARAM_set1_host(p, w.host.c_str(), 0);
    }
    error_code ec = run([&](auto h) {
      stream_->async_handshake(ssl::stream_base::client, [h](error_code e) mutable { h(e); });
    });
    if (ec) return Error::New(format("tls handshake: {}", ec.message()));
    return {};
  }

  template <class Op>
  error_code io(Op&& op) {
    return run([&](auto h) {
      // Beast's completion also carries a byte count, which run does not need, so it is dropped.
      auto done = [h](error_code e, std::size_t) mutable { h(e); };
      if (tls_) op(*stream_, done);
      else op(sock_, done);
    });
  }

  void close() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  asio::io_context& ioc_;
  std::chrono::milliseconds idle_;
  tcp::socket sock_;
  bool tls_ = false;
  std::optional<ssl::context> ctx_;
  std::optional<ssl::stream<tcp::socket&>> stream_;
};

std::string why(const error_code& ec) { return ec == asio::error::timed_out ? "no data for too long" : ec.message(); }

Error streamHops(http::Url& w, const http::Headers& headers, const StreamOptions& opt,
                 const std::function<Error(int)>& onStatus, const std::function<Error(std::string_view)>& onData) {
  for (int hop = 0;; ++hop) {
    asio::io_context ioc;
    Link link(ioc, opt.idle);
    auto fail = [&](const std::string& text) { return Error::New(format("GET {}: {}", quote(w.url), text)); };
    if (Error e = link.dial(w, opt.certCheck)) return fail(e.message());

    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, w.target, 11};
    req.set(bhttp::field::host, w.hostHeader);
    for (const auto& [k, v] : headers) req.set(k, v);
    if (error_code ec = link.io([&](auto& s, auto done) { bhttp::async_write(s, req, done); }))
      return fail(why(ec));

    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::buffer_body> p;
    // The body has no size limit, since a model file runs to gigabytes; the header is capped at 64
    // KiB.
    p.body_limit(boost::none);
    p.header_limit(64 * 1024);
    if (error_code ec = link.io([&](auto& s, auto done) { bhttp::async_read_header(s, buf, p, done); }))
      return fail(why(ec));
    const int status = static_cast<int>(p.get().result_int());

    // A 3xx answer without a Location header is taken as the final answer and goes to onStatus.
    if (status >= 300 && status < 400 && p.get().count(bhttp::field::location)) {
      if (hop >= kMaxRedirects) return fail("stopped after 10 redirects");
      std::string loc(p.get()[bhttp::field::location]);
      auto next = http::resolveLocation(w.url, loc);
      if (!next) return fail("bad redirect " + quote(loc));
      auto nw = http::parseUrl(*next);
      if (!nw) return fail(nw.error().message());
      // The request's headers go along, so the next hop must be encrypted or
      // the same server.
      if (nw->scheme != "https" && !http::sameOrigin(*nw, w)) return fail("redirect to " + quote(nw->url) + " refused");
      // w is replaced, so the next hop, later relative Locations and error messages all use the
      // new URL; continue opens a new connection.
      w = *nw;
      continue;
    }
    if (Error e = onStatus(status)) return e;

    std::string piece(kPiece, '\0');
    while (!p.is_done()) {
      // Each read gets the whole piece. The size left afterwards tells how much was filled:
      // 1048576 left at 748576 means 300000 bytes came.
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      error_code ec = link.io([&](auto& s, auto done) { bhttp::async_read(s, buf, p, done); });
      // need_buffer only means the piece is full; reading goes on in the next pass.
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = piece.size() - p.get().body().size;
      // Bytes read before an error still reach onData before the error is returned.
      if (got > 0) {
        if (Error e = onData(std::string_view(piece.data(), got))) return e;
      }
      if (ec) return fail(why(ec));
    }
    return {};
  }
}

}  // namespace

Error httpStream(const std::string& url, const http::Headers& headers, const StreamOptions& opt,
                 const std::function<Error(int)>& onStatus, const std::function<Error(std::string_view)>& onData) {
  auto where = http::parseUrl(url);
  if (!where) return where.error();
  // streamHops updates w at each redirect, so an exception names the URL of the hop that was in
  // progress.
  http::Url w = *where;
  // The I/O library throws where the system refuses it a descriptor (the
  // first socket of a context makes its epoll descriptor and eventfd): that
  // costs this download, never the caller's thread.
  try {
    return streamHops(w, headers, opt, onStatus, onData);
  } catch (const std::exception& e) {
    return Error::New(format("GET {}: {}", quote(w.url), e.what()));
  }
}

}  // namespace lk::connect
