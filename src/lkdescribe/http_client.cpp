/*
 * Performs one HTTP/1.1 request, GET or POST, on a fresh connection and reports failure in the
 * response. Resolve, connect, write and read are chained asynchronous handlers on a local
 * io_context. Each step re-arms the stream timer with the time left of one overall deadline. The
 * first failing step records its name and cause in out.error and stops the chain. The request asks
 * the server to close the connection, and the socket is shut down before returning.
 */
#include "lkdescribe/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace lk::lkdescribe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpResponse httpCall(const HttpRequest& req) {
  HttpResponse out;
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  // Any method other than "POST" is sent as GET; the version 11 means HTTP/1.1.
  http::request<http::string_body> request{req.method == "POST" ? http::verb::post : http::verb::get, req.target,
                                           11};
  http::response_parser<http::string_body> parser;
  // A body longer than maxResponseBytes makes the read fail instead of being cut short.
  parser.body_limit(req.maxResponseBytes);
  parser.header_limit(64 * 1024);

  // A colon in the host marks an IPv6 literal, which needs brackets: host ::1 with port 8080 gives
  // "[::1]:8080".
  const bool ipv6 = req.host.find(':') != std::string::npos;
  request.set(http::field::host, (ipv6 ? "[" + req.host + "]" : req.host) + ":" + req.port);
  request.set(http::field::connection, "close");
  if (!req.contentType.empty()) request.set(http::field::content_type, req.contentType);
  if (req.method == "POST") {
    request.body() = req.body;
    request.prepare_payload();
  }

  const auto deadline = std::chrono::steady_clock::now() + req.totalTimeout;
  // Clamped at zero so that a passed deadline expires the next step at once instead of giving a
  // negative expiry.
  auto remaining = [&] {
    auto left = deadline - std::chrono::steady_clock::now();
    return left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration::zero();
  };
  auto fail = [&](const char* what, beast::error_code ec) {
    out.error = std::string(what) + ": " + (ec == beast::error::timeout ? std::string("timed out") : ec.message());
  };

  resolver.async_resolve(req.host, req.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return fail("resolve", ec);
    // The dial gets the shorter of connectTimeout and the time left overall.
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(req.connectTimeout, remaining()));
    stream.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return fail("connect", ec);
      out.connected = true;
      stream.expires_after(remaining());
      http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
        if (ec) return fail("write", ec);
        stream.expires_after(remaining());
        http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
          if (ec) return fail("read", ec);
          out.ok = true;
          out.status = static_cast<int>(parser.get().result_int());
          out.body = std::move(parser.get().body());
        });
      });
    });
  });
  // Name resolution has no timer of its own; run no longer than the deadline.
  io.run_for(req.totalTimeout + std::chrono::seconds(1));
  // No handler finished and none failed, such as a lookup still pending when run_for returned;
  // this is reported as a timeout.
  if (!out.ok && out.error.empty()) out.error = "timed out";
  beast::error_code ignored;
  // The error is ignored because the socket may never have connected.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return out;
}

}  // namespace lk::lkdescribe
