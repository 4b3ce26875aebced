/*
 * An HTTP/1.1 client over Boost.Asio and Beast with OpenSSL. httpDo runs one request and its
 * redirects, dialling a fresh connection per hop that sends Connection: close. Session keeps one
 * connection per origin and reuses it while answers are read whole and kept alive. Each exchange
 * has one deadline from opt.timeout, which runOp applies to every step; runOp runs a single
 * operation on a private io_context and closes the socket when time runs out. TLS either hands the
 * certificate to a caller's CertCheck or uses the system store with host or IP matching.
 */
#include "http/http_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/encoding.h"
#include "base/text.h"
#include "base/thread_start.h"

namespace lk::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

// Returns the first header whose name matches ignoring ASCII case, or empty when none does; an
// empty value and a missing header look alike.
std::string headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

// Hashes the DER-encoded certificate with SHA-256 and hex-encodes the 32 bytes of the digest.
std::string certFingerprint(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

CertCheck pinnedCert(std::string fingerprintHex) {
  // The expected value is lowercased once, at creation. Each check refuses an empty certificate
  // and otherwise compares the hashed text.
  std::string want = asciiLower(fingerprintHex);
  return [want](std::string_view der) -> Error {
    if (der.empty()) return Error::New("no certificate");
    if (certFingerprint(der) != want) return Error::New("certificate fingerprint mismatch");
    return {};
  };
}

// Escapes as form encoding does: unreserved ASCII is kept, a space becomes "+", and every other
// byte becomes %XX in uppercase hex. For example, "a b&" becomes "a+b%26".
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Joins name=value pairs with "&", one pair per value, so a name with two values appears twice and
// a name with no values adds nothing.
std::string formEncode(const Query& q) {
  std::string out;
  for (const auto& [name, values] : q) {  // std::map: names sorted
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += queryEscape(name);
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

namespace {

constexpr int kMaxRedirects = 10;
// Header block limit for the parser; a larger header block fails the read.
constexpr std::size_t kHeaderLimit = 64 * 1024;

bool isLocalhostName(std::string_view host) {
  std::string h = asciiLower(host);
  return h == "localhost" || hasSuffix(h, ".localhost");
}

}  // namespace

// Parses an absolute http or https URL into the parts the client needs. The Host header keeps the
// URL's own encoded form, while dialHost may be rewritten.
Result<Url> parseUrl(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return Error::New(format("parse {}: {}", quote(text), r.error().message()));
  boost::urls::url_view u = *r;
  Url t;
  t.url = std::string(u.buffer());
  t.scheme = asciiLower(std::string_view(u.scheme()));
  if (t.scheme != "http" && t.scheme != "https") {
    return Error::New(format("unsupported protocol scheme {}", quote(t.scheme)));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Error::New("no host in request URL");
  // Only IPv4, IPv6 and registered names are accepted. IPv6 is stored without brackets, the form
  // make_address and the IP check take.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = std::string(u.host_address());
      t.literalIP = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.literalIP = true;
      break;
    case boost::urls::host_type::name:
      t.host = std::string(u.host());
      break;
    default:
      return Error::New(format("unsupported host in {}", quote(text)));
  }
  if (u.has_port()) {
    if (u.port().empty()) {
      t.port = t.scheme == "https" ? 443 : 80;
    } else {
      std::uint16_t p = u.port_number();
      if (p == 0) return Error::New(format("invalid port {} in {}", quote(std::string(u.port())), quote(text)));
      t.port = p;
    }
  } else {
    t.port = t.scheme == "https" ? 443 : 80;
  }
  t.dialHost = isLocalhostName(t.host) ? "127.0.0.1" : t.host;
  t.hostHeader = std::string(u.encoded_host_and_port());
  // The trailing ":" of an empty port is dropped from the Host header.
  if (!t.hostHeader.empty() && t.hostHeader.back() == ':') t.hostHeader.pop_back();
  // The target is the encoded path plus the query, "/" when the path is empty; the fragment is
  // never sent.
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) {
    t.target += '?';
    t.target += std::string(u.encoded_query());
  }
  return t;
}

bool sameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.port == b.port && asciiLower(a.host) == asciiLower(b.host);
}

Result<std::string> resolveLocation(std::string_view from, std::string_view location) {
  auto ref = boost::urls::parse_uri_reference(location);
  auto base = boost::urls::parse_uri(from);
  if (!ref || !base) return Error::New(format("failed to parse Location header {}", quote(location)));
  boost::urls::url next;
  if (auto rr = boost::urls::resolve(*base, *ref, next); !rr)
    return Error::New(format("failed to parse Location header {}", quote(location)));
  next.remove_fragment();
  return std::string(next.buffer());
}

namespace {

// Where one request goes.
using Target = Url;

// Name resolution with a deadline: getaddrinfo cannot be interrupted, so it
// runs on a thread of its own that is abandoned when the deadline passes.
Result<std::vector<tcp::endpoint>> resolveHost(const std::string& host, unsigned short port, SteadyTime deadline) {
  // Shared between the caller and the lookup thread, so an abandoned lookup still writes into
  // state that is alive.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<tcp::endpoint> eps;
  };
  auto st = std::make_shared<State>();
  auto lookup = startThread([st, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<tcp::endpoint> eps;
    for (addrinfo* ai = res; rc == 0 && ai; ai = ai->ai_next) {
      tcp::endpoint ep;
      // Addresses too large for an endpoint are skipped. The port is set after the copy because
      // getaddrinfo was given no service.
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.port(port);
      eps.push_back(ep);
    }
    if (res) freeaddrinfo(res);
    std::lock_guard lk(st->mu);
    st->rc = rc;
    st->eps = std::move(eps);
    st->done = true;
    st->cv.notify_all();
  });
  if (!lookup) return wrapf(format("lookup {}", host), lookup.error());
  // Detached, so a lookup past the deadline runs on and ends by itself; only the shared State
  // stays reachable to it.
  lookup->detach();
  std::unique_lock lk(st->mu);
  if (!st->cv.wait_until(lk, deadline, [&] { return st->done; })) {
    return Error::New(format("lookup {}: timeout", host));
  }
  if (st->rc != 0) return Error::New(format("lookup {}: {}", host, gai_strerror(st->rc)));
  // A successful lookup with no usable endpoint is reported as no such host.
  if (st->eps.empty()) return Error::New(format("lookup {}: no such host", host));
  return st->eps;
}

// Runs one asynchronous operation on `ioc` until it completes or the deadline
// passes; on the deadline `abort` closes the connection, the operation ends
// with operation_aborted and the result is timed_out.
template <class Start>
error_code runOp(asio::io_context& ioc, SteadyTime deadline, const std::function<void()>& abort, Start&& start) {
  // done and ec live in this frame, so the handler must have run before the function returns; the
  // second loop makes sure of that.
  bool done = false;
  error_code ec;
  start([&](error_code e) {
    ec = e;
    done = true;
  });
  // restart clears the stopped state that the previous run left, since one io_context serves every
  // operation of a connection or session.
  ioc.restart();
  while (!done && ioc.run_one_until(deadline) > 0) {
  }
  if (done) return ec;
  // After the deadline the socket is closed, and the loop runs on until the handler sees
  // operation_aborted, so no handler runs after this frame is gone. The result is timed_out
  // whatever ec was.
  abort();
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return asio::error::timed_out;
}

// timed_out reads as "timeout" in messages, the same word resolveHost and dial use.
std::string describe(const error_code& ec) {
  if (ec == asio::error::timed_out) return "timeout";
  return ec.message();
}

// The certificate check of one connection, reachable from OpenSSL's callback.
struct TlsCheckState {
  const CertCheck* check = nullptr;
  Error err;
};

// Replaces OpenSSL's chain verification: the leaf certificate is DER-encoded and handed to the
// caller's check. An error is kept in TlsCheckState for handshake to return, and the store error
// fails the handshake.
int certVerifyThunk(X509_STORE_CTX* store, void* arg) {
  auto* st = static_cast<TlsCheckState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::string der;
  if (leaf) {
    // The first call measures the length and the second writes; p advances, so der.data() is not
    // moved. With no leaf, or a failed encoding, der stays empty and the check decides.
    int n = i2d_X509(leaf, nullptr);
    if (n > 0) {
      der.resize(static_cast<std::size_t>(n));
      auto* p = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509(leaf, &p);
    }
  }
  st->err = (*st->check)(der);
  if (st->err) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// One connection: a plain socket or TLS over it.
class Conn {
 public:
  Conn(asio::io_context& ioc, SteadyTime deadline) : ioc_(ioc), deadline_(deadline), sock_(ioc) {}

  // Resolves and connects; dialDeadline may come before the exchange's deadline.
  Error dial(const Target& t, SteadyTime dialDeadline) {
    // The dial deadline holds only inside dial; the guard restores the exchange's deadline on
    // every return path.
    struct Restore {
      SteadyTime& d;
      SteadyTime saved;
      ~Restore() { d = saved; }
    } restore{deadline_, deadline_};
    deadline_ = std::min(deadline_, dialDeadline);
    std::vector<tcp::endpoint> eps;
    error_code ec;
    // A literal address skips the lookup; a name goes through resolveHost under the same deadline.
    auto addr = asio::ip::make_address(t.dialHost, ec);
    if (!ec) {
      eps.emplace_back(addr, t.port);
    } else {
      auto r = resolveHost(t.dialHost, t.port, deadline_);
      if (!r) return r.error();
      eps = std::move(*r);
    }
    std::string last;
    // Endpoints are tried in order, each with the time that is left; the reason of the last
    // failure goes into the error.
    for (const auto& ep : eps) {
      if (std::chrono::steady_clock::now() >= deadline_) {
        last = "timeout";
        break;
      }
      // Each attempt gets a new descriptor; the previous attempt's socket is closed first.
      if (sock_.is_open()) sock_.close(ec);
      // Opened here so that the descriptor is close-on-exec from its first moment.
      int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) return Error::Errno(errno, "socket");
      // On success sock_ owns fd; on failure it was not taken, so it is closed here.
      sock_.assign(ep.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return Error::New(format("socket: {}", ec.message()));
      }
      ec = runOp(ioc_, deadline_, [this] { closeSocket(); },
                 [&](auto h) { sock_.async_connect(ep, [h](error_code e) mutable { h(e); }); });
      if (!ec) return {};
      last = describe(ec);
    }
    closeSocket();
    return Error::New(format("dial tcp {}:{}: {}", t.dialHost, t.port, last));
  }

  // With a CertCheck, the callback replaces chain verification and no name check is set. Without
  // one, the system trust store is used and the host name or IP is matched.
  Error handshake(const Target& t, const CertCheck& check) {
    tls_ = true;
    sslctx_.emplace(ssl::context::tls_client);
    SSL_CTX* ctx = sslctx_->native_handle();
    // TLS 1.0 and 1.1 are refused.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (check) {
      checkState_.check = &check;
      SSL_CTX_set_cert_verify_callback(ctx, certVerifyThunk, &checkState_);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_default_verify_paths(ctx);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    // The stream wraps sock_ by reference, so closeSocket also ends the TLS stream.
    stream_.emplace(sock_, *sslctx_);
    SSL* s = stream_->native_handle();
    // SNI is sent only for names, since a literal IP is not a valid SNI value.
    if (!t.literalIP) SSL_set_tlsext_host_name(s, t.host.c_str());
    if (!check) {
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      if (t.literalIP) {
        X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
      }
    }
    error_code ec = runOp(ioc_, deadline_, [this] { closeSocket(); }, [&](auto h) {
      stream_->async_handshake(ssl::stream_base::client, [h](error_code e) mutable { h(e); });
    });
    // The check's own error comes before the generic handshake error, so the caller sees why the
    // certificate was refused.
    if (checkState_.err) return checkState_.err;
    if (ec) return Error::New(format("tls handshake: {}", describe(ec)));
    // Without a peer certificate the check is asked about an empty one, which pinnedCert refuses.
    if (check && !SSL_get0_peer_certificate(s)) {
      Error e = check({});
      if (e) return e;
    }
    return {};
  }

  template <class Msg>
  error_code write(Msg& msg) {
    return runOp(ioc_, deadline_, [this] { closeSocket(); }, [&](auto h) {
      auto done = [h](error_code e, std::size_t) mutable { h(e); };
      if (tls_) {
        bhttp::async_write(*stream_, msg, done);
      } else {
        bhttp::async_write(sock_, msg, done);
      }
    });
  }

  template <class Parser>
  error_code readHeader(beast::flat_buffer& buf, Parser& p) {
    return runOp(ioc_, deadline_, [this] { closeSocket(); }, [&](auto h) {
      auto done = [h](error_code e, std::size_t) mutable { h(e); };
      if (tls_) {
        bhttp::async_read_header(*stream_, buf, p, done);
      } else {
        bhttp::async_read_header(sock_, buf, p, done);
      }
    });
  }

  template <class Parser>
  error_code readSome(beast::flat_buffer& buf, Parser& p) {
    return runOp(ioc_, deadline_, [this] { closeSocket(); }, [&](auto h) {
      auto done = [h](error_code e, std::size_t) mutable { h(e); };
      if (tls_) {
        bhttp::async_read(*stream_, buf, p, done);
      } else {
        bhttp::async_read(sock_, buf, p, done);
      }
    });
  }

  void closeSocket() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  // A kept-alive connection starts each exchange with a deadline of its own.
  void setDeadline(SteadyTime d) { deadline_ = d; }
  bool isOpen() const { return sock_.is_open(); }
  // Whether the peer has closed (or sent something unasked on) an idle
  // connection: anything readable before a request means it is not reusable.
  bool idleReadable() {
    // A closed socket counts as readable, so the caller drops it and dials again.
    if (!sock_.is_open()) return true;
    pollfd p{sock_.native_handle(), POLLIN, 0};
    // A timeout of 0 does not block; a poll error (-1) also counts as not reusable.
    return ::poll(&p, 1, 0) != 0;
  }

 private:
  asio::io_context& ioc_;
  SteadyTime deadline_;
  tcp::socket sock_;
  bool tls_ = false;
  std::optional<ssl::context> sslctx_;
  TlsCheckState checkState_;
  std::optional<ssl::stream<tcp::socket&>> stream_;
};

// One hop of a redirect chain; a redirect may change its method, headers and body.
struct Hop {
  std::string method;
  Headers headers;
  std::string body;
};

// Reads one answer: headers, then the body up to opt.maxBody. `reusable` is
// set when the whole answer was read and the server keeps the connection.
Result<HttpResponse> readResponse(Conn& conn, beast::flat_buffer& buf, const Target& t, const std::string& method,
                                  const HttpOptions& opt, bool& reusable) {
  reusable = false;
  // buffer_body lets the body be read in fixed chunks into memory given by the caller, instead of
  // growing inside the parser.
  bhttp::response_parser<bhttp::buffer_body> p;
  p.header_limit(kHeaderLimit);
  // The parser's own body limit is lifted; the loop below enforces opt.maxBody instead.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD answer has no body even when it sends Content-Length, so the parser must skip it.
  if (method == "HEAD") p.skip(true);
  if (error_code ec = conn.readHeader(buf, p)) return Error::New(describe(ec));
  // Three digits are all the parser asks; below 100 is no status at all, and
  // status 0 means "no answer" to the callers.
  if (p.get().result_int() < 100) return Error::New("malformed HTTP status " + std::to_string(p.get().result_int()));

  HttpResponse resp;
  resp.url = t.url;
  resp.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) {
    resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  // A maxBody of 0 reads no body. Such an answer is reusable only when the parser is already done,
  // for example when there is no body.
  if (opt.maxBody > 0) {
    std::vector<char> chunk(64 * 1024);
    std::size_t received = 0;
    // Reading goes past maxBody so that an oversized body is noticed. For example, with maxBody
    // 100 and 150 bytes sent, 100 are kept, received is 150 and truncated is set.
    while (!p.is_done() && received <= opt.maxBody) {
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      error_code ec = conn.readSome(buf, p);
      // The parser lowers body().size by what it wrote, so the difference is the number of bytes
      // read in this call.
      std::size_t n = chunk.size() - p.get().body().size;
      received += n;
      std::size_t room = opt.maxBody - std::min(opt.maxBody, resp.body.size());
      resp.body.append(chunk.data(), std::min(n, room));
      // need_buffer only means the chunk is full; it is not a failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        // A body error still returns the status, the headers and the part of the body read so far.
        resp.bodyError = Error::New(format("reading body: {}", describe(ec)));
        break;
      }
    }
    if (received > opt.maxBody) resp.truncated = true;
  }
  reusable = p.is_done() && p.keep_alive() && !resp.bodyError && !resp.truncated;
  return resp;
}

Result<HttpResponse> oneExchange(const Target& t, const Hop& hop, const HttpOptions& opt, SteadyTime deadline) {
  asio::io_context ioc;
  Conn conn(ioc, deadline);
  auto fail = [&](const std::string& why) {
    return Error::New(format("{} {}: {}", hop.method, quote(t.url), why));
  };
  SteadyTime dialDeadline = deadline;
  // connectTimeout bounds the dial (lookup and connect) counted from now; the handshake and later
  // steps use the exchange's deadline.
  if (opt.connectTimeout.count() > 0) dialDeadline = std::chrono::steady_clock::now() + opt.connectTimeout;
  if (Error e = conn.dial(t, dialDeadline)) return fail(e.message());
  if (t.scheme == "https") {
    if (Error e = conn.handshake(t, opt.certCheck)) {
      conn.closeSocket();
      return fail(e.message());
    }
  }

  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(hop.method);
  req.target(t.target);
  req.set(bhttp::field::host, t.hostHeader);
  for (const auto& [k, v] : hop.headers) {
    // Host and Content-Length come only from the URL and the body, so the caller's copies are
    // dropped.
    if (equalFoldASCII(k, "Host") || equalFoldASCII(k, "Content-Length")) continue;
    req.insert(k, v);
  }
  // Each hop closes its connection after one answer, and closeSocket below does so in any case.
  req.set(bhttp::field::connection, "close");
  req.body() = hop.body;
  // POST, PUT and PATCH always carry a length, even 0; other methods carry one only with a body.
  if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    req.content_length(hop.body.size());
  }
  if (error_code ec = conn.write(req)) {
    conn.closeSocket();
    return fail(describe(ec));
  }

  beast::flat_buffer buf;
  bool reusable = false;
  auto resp = readResponse(conn, buf, t, hop.method, opt, reusable);
  conn.closeSocket();
  if (!resp) return fail(resp.error().message());
  return resp;
}

// A header that would break the request's framing (as a default client
// refuses it): empty or non-token names, values with CR, LF or NUL.
Error checkHeaders(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    // The explicit lengths (6 here, 3 below) keep the NUL inside the search sets, which a plain
    // string would end at.
    bool badName = k.empty() || k.find_first_of(" \t\r\n:\0", 0, 6) != std::string::npos;
    if (badName) return Error::New(format("invalid header field name {}", quote(k)));
    if (v.find_first_of("\r\n\0", 0, 3) != std::string::npos) {
      return Error::New(format("invalid header field value for {}", quote(k)));
    }
  }
  return {};
}

// Only 301, 302, 303, 307 and 308 are followed; any other status goes back as the answer.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the I/O library or the system refused, as this exchange's error.
Error refused(const std::string& method, const std::string& url, const std::exception& e) {
  return Error::New(format("{} {}: {}", method, quote(url), e.what()));
}

Result<HttpResponse> exchanges(const HttpRequest& req, const HttpOptions& opt) {
  // One deadline covers every hop of the chain, redirects included.
  const SteadyTime deadline = std::chrono::steady_clock::now() + opt.timeout;
  auto first = parseUrl(req.url);
  if (!first) return Error::New(format("{} {}: {}", req.method, quote(req.url), first.error().message()));
  if (Error e = checkHeaders(req.headers)) {
    return Error::New(format("{} {}: {}", req.method, quote(req.url), e.message()));
  }
  Target t = *first;
  Hop hop{req.method, req.headers, req.body};
  // redirects counts the hops already followed: 10 redirects are followed, and an 11th redirect
  // answer ends in an error.
  for (int redirects = 0;; ++redirects) {
    auto r = oneExchange(t, hop, opt, deadline);
    if (!r) return r;
    HttpResponse& resp = *r;
    if (opt.redirects == Redirects::None || !isRedirect(resp.status)) return r;
    std::string loc = headerValue(resp.headers, "Location");
    // A redirect status without a Location goes back to the caller unchanged.
    if (loc.empty()) return r;
    auto next = resolveLocation(t.url, loc);
    if (!next) return next.error();
    auto nt = parseUrl(*next);
    // Compared with the first URL, not the previous hop, so every hop stays on the origin of the
    // request; a Location that does not parse also ends here.
    if (!nt || !sameOrigin(*first, *nt)) {
      // Another origin (or scheme): the answer goes back as it came, so that
      // nothing of this request (keys, body) reaches a host it was not meant for.
      resp.redirectRefused = true;
      return r;
    }
    if (redirects >= kMaxRedirects) {
      return Error::New(format("{} {}: stopped after {} redirects", hop.method, quote(nt->url), kMaxRedirects));
    }
    // 307 and 308 repeat the request unchanged.
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      // As browsers do: the next request is a GET without the body.
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
      // Content-Type goes with the body; other headers, keys included, are kept because the origin
      // is the same.
      std::erase_if(hop.headers, [](const auto& h) { return equalFoldASCII(h.first, "Content-Type"); });
    }
    t = *nt;
  }
}

}  // namespace

// The I/O library throws where the system refuses it a resource: the first
// socket of a context makes the context's epoll descriptor and eventfd, and
// throws when no descriptor is left. Such a refusal costs this exchange and
// never the caller's thread.
Result<HttpResponse> httpDo(const HttpRequest& req, const HttpOptions& opt) {
  try {
    return exchanges(req, opt);
  } catch (const std::exception& e) {
    return refused(req.method, req.url, e);
  }
}

// One reusable connection and its read buffer; bytes left in buf after an answer would belong to
// no request.
struct Session::Impl {
  asio::io_context ioc;
  std::unique_ptr<Conn> conn;
  beast::flat_buffer buf;
  std::string origin;  // scheme://host:port of the open connection
  // Counts the connections dialled, reported by dials().
  int dials = 0;

  // Forgets the connection: the socket is closed and the buffered bytes and origin are cleared, so
  // the next exchange dials again.
  void drop() {
    if (conn) conn->closeSocket();
    conn.reset();
    buf.clear();
    origin.clear();
  }
};

Session::Session() : impl_(std::make_unique<Impl>()) {}
Session::~Session() { close(); }
void Session::close() { impl_->drop(); }
int Session::dials() const { return impl_->dials; }

Result<HttpResponse> Session::send(const std::string& method, const std::string& url, const Headers& headers,
                                   std::string_view body, const HttpOptions& opt) {
  try {
    return exchange(method, url, headers, body, opt);
  } catch (const std::exception& e) {
    impl_->drop();  // nothing the failed exchange left is used again
    return refused(method, url, e);
  }
}

Result<HttpResponse> Session::exchange(const std::string& method, const std::string& url, const Headers& headers,
                                       std::string_view body, const HttpOptions& opt) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + opt.timeout;
  auto parsed = parseUrl(url);
  if (!parsed) return Error::New(format("{} {}: {}", method, quote(url), parsed.error().message()));
  if (Error e = checkHeaders(headers)) return Error::New(format("{} {}: {}", method, quote(url), e.message()));
  const Target& t = *parsed;
  const std::string origin = t.scheme + "://" + asciiLower(t.host) + ":" + std::to_string(t.port);
  auto fail = [&](const std::string& why) { return Error::New(format("{} {}: {}", method, quote(t.url), why)); };
  Impl& s = *impl_;
  // A connection whose socket an earlier timeout closed is dropped as well.
  if (s.origin != origin || (s.conn && !s.conn->isOpen())) s.drop();

  bhttp::request<bhttp::span_body<const char>> req;
  req.version(11);
  req.method_string(method);
  req.target(t.target);
  req.set(bhttp::field::host, t.hostHeader);
  for (const auto& [k, v] : headers) {
    // Connection is left to the HTTP/1.1 default of keeping the connection, so the session can
    // reuse it.
    if (equalFoldASCII(k, "Host") || equalFoldASCII(k, "Content-Length") || equalFoldASCII(k, "Connection")) continue;
    req.insert(k, v);
  }
  // span_body sends the caller's bytes without copying them; the write ends before this function
  // returns.
  req.body() = boost::span<const char>(body.data(), body.size());
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.content_length(body.size());

  // Leftover bytes in buf, or data readable on an idle socket, mean the server closed or sent data
  // out of turn, so the connection is not reused.
  if (s.conn && (s.conn->idleReadable() || s.buf.size() > 0)) s.drop();
  if (!s.conn) {
    // Built with this exchange's deadline; setDeadline below renews the deadline for a reused
    // connection.
    s.conn = std::make_unique<Conn>(s.ioc, deadline);
    ++s.dials;
    SteadyTime dialDeadline = deadline;
    if (opt.connectTimeout.count() > 0) dialDeadline = std::chrono::steady_clock::now() + opt.connectTimeout;
    Error e = s.conn->dial(t, dialDeadline);
    if (!e && t.scheme == "https") e = s.conn->handshake(t, opt.certCheck);
    if (e) {
      s.drop();
      return fail(e.message());
    }
    // origin is set only after the dial and the handshake succeed, so a failed dial leaves nothing
    // to reuse.
    s.origin = origin;
  }
  s.conn->setDeadline(deadline);
  if (error_code ec = s.conn->write(req)) {
    s.drop();
    return fail(describe(ec));
  }
  bool reusable = false;
  auto resp = readResponse(*s.conn, s.buf, t, method, opt, reusable);
  if (!resp) {
    s.drop();
    return fail(resp.error().message());
  }
  // A truncated, failed or not kept-alive answer closes the connection, and the response is still
  // returned.
  if (!reusable) s.drop();
  return resp;
}

}  // namespace lk::http
