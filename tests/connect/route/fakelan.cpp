#include "connect/route/fakelan.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <future>
#include <list>
#include <thread>

#include "http/http_client.h"

namespace lk::connect::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;

namespace {

// Makes each co_await yield an (error, result...) tuple instead of throwing, so every step checks
// its error code itself.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// Builds a self-signed P-256 certificate (issuer equals subject) valid from an hour ago to a day
// ahead, installs it and its key into ctx, and returns the fingerprint of its DER form; the
// context keeps its own references, so the local ones are freed.
std::string makeCertificate(asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The random serial is masked to 31 bits so it is never negative as a long.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(serial & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fakelan"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), x);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  // i2d_X509 is called twice: first with null to get the length, then to write, which advances p
  // past the bytes.
  int n = i2d_X509(x, nullptr);
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return http::certFingerprint(der);
}

// Returns the raw value of the first key=value item after '?', splitting on '&' with no
// percent-decoding; a missing key or no query gives an empty string. Example:
// "/redirect?to=/a&x=1" with key "to" gives "/a".
std::string queryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  const std::string prefix = std::string(key) + "=";
  for (;;) {
    std::string_view item = rest.substr(0, rest.find('&'));
    if (item.substr(0, prefix.size()) == prefix) return std::string(item.substr(prefix.size()));
    if (item.size() == rest.size()) return "";
    rest.remove_prefix(item.size() + 1);
  }
}

// An absent value counts as 0 ms.
int queryMs(std::string_view target, std::string_view key) {
  std::string v = queryValue(target, key);
  return v.empty() ? 0 : std::stoi(v);
}

}  // namespace

struct FakeLan::Impl {
  FakeLan& owner;
  std::string name;
  bool tls;
  // Concurrency hint 1: every coroutine runs on the single thread that calls run().
  asio::io_context io{1};
  // Keeps run() from returning while the server waits for connections; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  std::mutex mu;
  nlohmann::json hello;
  nlohmann::json lastHeaders;
  // Raw pointers to the sockets of live connections, added and removed by Tracked on the io thread
  // only.
  std::list<tcp::socket*> open;
  std::thread thread;

  Impl(FakeLan& o, std::string n, bool t) : owner(o), name(std::move(n)), tls(t) {}

  // Keeps a socket in open for as long as its serving coroutine lives; a list iterator stays valid
  // while other entries come and go, so the stored one erases exactly this entry.
  struct Tracked {
    Tracked(Impl& i, tcp::socket& s) : impl(i) { it = impl.open.insert(impl.open.end(), &s); }
    ~Tracked() { impl.open.erase(it); }
    Impl& impl;
    std::list<tcp::socket*>::iterator it;
  };

  awaitable<void> acceptLoop() {
    asio::steady_timer pause(io);
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(tok);
      // After close() the acceptor is closed and the loop ends; any other error is retried after a
      // 20 ms pause.
      if (ec) {
        if (!acceptor.is_open()) co_return;  // close()
        // Accepting fails while the process has no descriptor left, even with
        // nothing queued (a test may take them all for a while): like any
        // server, wait a moment and accept again.
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(tok);
        continue;
      }
      // Counted when accepted, before any TLS handshake or request.
      owner.connections_++;
      if (tls) {
        asio::co_spawn(io, serveTls(std::move(s)), asio::detached);
      } else {
        asio::co_spawn(io, serve(beast::tcp_stream(std::move(s))), asio::detached);
      }
    }
  }

  awaitable<void> serveTls(tcp::socket s) {
    beast::ssl_stream<beast::tcp_stream> ts(beast::tcp_stream(std::move(s)), ctx);
    // Tracked before the handshake so dropConnections or close can also end a connection stuck in
    // it; the 10 s deadline bounds the handshake.
    Tracked t(*this, beast::get_lowest_layer(ts).socket());
    beast::get_lowest_layer(ts).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await ts.async_handshake(asio::ssl::stream_base::server, tok);
    if (ec) co_return;
    co_await serveOn(ts);
  }

  awaitable<void> serve(beast::tcp_stream s) {
    Tracked t(*this, s.socket());
    co_await serveOn(s);
  }

  template <class S>
  awaitable<void> serveOn(S& s) {
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      // Each request gets a fresh 30 s deadline, so a kept-alive connection left idle ends after
      // 30 s.
      beast::get_lowest_layer(s).expires_after(std::chrono::seconds(30));
      bhttp::request_parser<bhttp::buffer_body> p;
      // A buffer_body with no limit lets the body stream through the 64 KiB piece below, whatever
      // its size.
      p.body_limit(boost::none);
      auto [ec, n] = co_await bhttp::async_read_header(s, buf, p, tok);
      if (ec) co_return;
      auto& req = p.get();
      std::string target(req.target());
      // Counted before the reuse check, so a request dropped for reuse still counts.
      if (target != "/rapi/hello") owner.requests_++;
      if (!first && owner.dropReused_) co_return;
      // Bodies are read here: counted, and kept up to 1 MiB for /echo.
      std::string body;
      std::uint64_t size = 0;
      std::vector<char> piece(64 * 1024);
      while (!p.is_done()) {
        req.body().data = piece.data();
        req.body().size = piece.size();
        // need_buffer only means the piece is full; got is what this read put in it. size counts
        // every byte while body keeps at most the first 1 MiB, so a 3 MiB body gives size 3145728
        // and 1 MiB kept.
        auto [rec, rn] = co_await bhttp::async_read(s, buf, p, tok);
        if (rec && rec != bhttp::error::need_buffer) co_return;
        std::size_t got = piece.size() - req.body().size;
        size += got;
        if (body.size() < (1u << 20)) body.append(piece.data(), std::min(got, (1u << 20) - body.size()));
      }
      if (target == "/ws") {
        // The upgrade request is rebuilt with an empty body from the parsed fields for the
        // WebSocket accept.
        bhttp::request<bhttp::empty_body> up{req.method(), req.target(), req.version()};
        for (const auto& f : req) up.set(f.name_string(), f.value());
        beast::websocket::stream<S&> ws(s);
        // Bytes read past the head belong to the WebSocket.
        auto [aec] = co_await ws.async_accept(up, tok);
        if (aec) co_return;
        for (;;) {
          beast::flat_buffer m;
          auto [wec, wn] = co_await ws.async_read(m, tok);
          if (wec) co_return;
          // Each message is echoed back in the mode it came in, text or binary; the connection
          // stays a WebSocket until an error ends it.
          ws.text(ws.got_text());
          auto [wec2, wn2] = co_await ws.async_write(m.data(), tok);
          if (wec2) co_return;
        }
      }
      // HTTP/1.1, kept alive when the request allows it.
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.keep_alive(p.keep_alive());
      if (target == "/rapi/hello") {
        std::lock_guard lock(mu);
        res.set(bhttp::field::content_type, "application/json");
        res.body() = hello.dump();
      } else if (target.rfind("/echo", 0) == 0) {
        // Header names are lower-cased; a name sent twice keeps its last value.
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& f : req) {
          std::string k(f.name_string());
          std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
          headers[k] = std::string(f.value());
        }
        {
          std::lock_guard lock(mu);
          // Saved under the mutex because lastHeaders() reads it from the test thread.
          lastHeaders = headers;
        }
        nlohmann::json j = {{"via", name},
                            {"method", std::string(req.method_string())},
                            {"target", target},
                            {"host", std::string(req[bhttp::field::host])},
                            {"headers", headers},
                            {"body", body}};
        res.set(bhttp::field::content_type, "application/json");
        res.body() = j.dump();
      } else if (target == "/count") {
        // The full body size, not only the kept 1 MiB.
        res.body() = std::to_string(size);
      } else if (target.rfind("/redirect", 0) == 0) {
        res.result(bhttp::status::found);
        // Location carries the "to" value exactly as written in the query.
        res.set(bhttp::field::location, queryValue(target, "to"));
      } else if (target.rfind("/drip", 0) == 0) {
        asio::steady_timer timer(io);
        timer.expires_after(std::chrono::milliseconds(queryMs(target, "before")));
        co_await timer.async_wait(tok);
        // Written by hand with chunked encoding so the client gets the header and "a" before the
        // gap.
        bhttp::response<bhttp::buffer_body> drip{bhttp::status::ok, 11};
        drip.chunked(true);
        drip.keep_alive(p.keep_alive());
        drip.body().data = nullptr;
        drip.body().more = true;
        bhttp::response_serializer<bhttp::buffer_body> sr{drip};
        auto [hec, hn] = co_await bhttp::async_write_header(s, sr, tok);
        if (hec) co_return;
        char piece[1];
        for (char c : {'a', 'b'}) {
          if (c == 'b') {
            timer.expires_after(std::chrono::milliseconds(queryMs(target, "gap")));
            co_await timer.async_wait(tok);
          }
          piece[0] = c;
          drip.body().data = piece;
          drip.body().size = 1;
          drip.body().more = true;
          auto [bec, bn] = co_await bhttp::async_write(s, sr, tok);
          // With more set, need_buffer just means the piece was sent.
          if (bec && bec != bhttp::error::need_buffer) co_return;
        }
        // An empty piece with more cleared writes the last chunk, which ends the body.
        drip.body().data = nullptr;
        drip.body().size = 0;
        drip.body().more = false;
        auto [eec, en] = co_await bhttp::async_write(s, sr, tok);
        if (eec || !p.keep_alive()) co_return;
        // The response is already written, so the common write below is skipped.
        continue;
      } else if (target.rfind("/big", 0) == 0) {
        // Example: n=150000 goes out as chunks of 65536, 65536 and 18928 bytes.
        std::size_t total = std::stoul(queryValue(target, "n"));
        bhttp::response<bhttp::buffer_body> big{bhttp::status::ok, 11};
        big.chunked(true);
        big.keep_alive(p.keep_alive());
        big.body().data = nullptr;
        big.body().more = true;
        bhttp::response_serializer<bhttp::buffer_body> sr{big};
        auto [hec, hn] = co_await bhttp::async_write_header(s, sr, tok);
        if (hec) co_return;
        std::vector<char> bs(64 * 1024, 'b');
        while (total > 0) {
          std::size_t k = std::min(total, bs.size());
          big.body().data = bs.data();
          big.body().size = k;
          big.body().more = true;
          total -= k;
          auto [bec, bn] = co_await bhttp::async_write(s, sr, tok);
          if (bec && bec != bhttp::error::need_buffer) co_return;
        }
        big.body().data = nullptr;
        big.body().size = 0;
        big.body().more = false;
        auto [eec, en] = co_await bhttp::async_write(s, sr, tok);
        if (eec) co_return;
        if (!p.keep_alive()) co_return;
        continue;
      } else {
        res.result(bhttp::status::not_found);
        res.body() = "404 page not found";
      }
      // Sets Content-Length from the body.
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(s, res, tok);
      if (wec || !p.keep_alive()) co_return;
    }
  }
};

// The certificate comes first because hello's tls field needs the fingerprint, and hello is set
// after the port is known since base() uses port_; with port 0 the system picks one, read back
// from the acceptor.
FakeLan::FakeLan(std::string name, bool tls, int port)
    : impl_(std::make_unique<Impl>(*this, std::move(name), tls)), tls_(tls) {
  if (tls) fp_ = makeCertificate(impl_->ctx);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));  // a port another server just left
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->hello = {{"id", "home-1"}, {"name", "Home"}, {"lan", base()}, {"tls", fp_}};
  // The accept coroutine is queued before the thread starts run().
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeLan::~FakeLan() {
  // Every socket is closed: the connections end and run() returns by itself,
  // so no connection outlives the members it uses.
  close();
  // Without the guard, run() returns once the ended connections' coroutines are gone, so join can
  // finish.
  impl_->work.reset();
  impl_->thread.join();
}

void FakeLan::hello(nlohmann::json h) {
  std::lock_guard lock(impl_->mu);
  impl_->hello = std::move(h);
}

nlohmann::json FakeLan::lastHeaders() {
  std::lock_guard lock(impl_->mu);
  return impl_->lastHeaders;
}

// The count is read on the io thread while the caller blocks on the future, so calling this from
// that thread would never return.
int FakeLan::openConnections() {
  std::promise<int> n;
  asio::post(impl_->io, [&] { n.set_value(static_cast<int>(impl_->open.size())); });
  return n.get_future().get();
}

// Each closed socket makes its coroutine's next operation fail, which ends it and removes it from
// open; the acceptor keeps listening.
void FakeLan::dropConnections() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    error_code ec;
    for (tcp::socket* s : impl_->open) s->close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

// Closing the acceptor makes acceptLoop stop, so the port refuses new connections.
void FakeLan::close() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    error_code ec;
    impl_->acceptor.close(ec);
    for (tcp::socket* s : impl_->open) s->close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace lk::connect::test
