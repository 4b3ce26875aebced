#pragma once
// Errors that the connection and stream calls report.
#include <cstdint>
#include <string>

namespace lk::quic {

struct QuicError {
  enum class Kind : std::uint8_t {
    None,
    Timeout,         // a deadline passed
    Eof,             // the peer finished the stream and all data was read
    StreamReset,     // the peer reset the stream (code)
    StopSending,     // the peer asked us to stop sending (code)
    WriteClosed,     // the stream was closed or reset locally
    Application,     // connection closed with an application error (code, remote)
    Transport,       // connection closed with a transport error (code, remote)
    IdleTimeout,     // no network activity within the idle time-out
    HandshakeTimeout,
    StatelessReset,
    VersionNegotiation,
    Closed,          // the endpoint or connection is gone
    Canceled,        // the caller's context ended (canceled or past its deadline)
    DatagramTooLarge,  // a datagram over the allowed size (code: the allowed size)
  };
  Kind kind = Kind::None;
  std::uint64_t code = 0;
  bool remote = false;
  std::string message;

  explicit operator bool() const { return kind != Kind::None; }
  bool ok() const { return kind == Kind::None; }
  static QuicError Make(Kind k, std::string msg, std::uint64_t code = 0, bool remote = false) {
    QuicError e;
    e.kind = k;
    e.code = code;
    e.remote = remote;
    e.message = std::move(msg);
    return e;
  }
};

}  // namespace lk::quic
