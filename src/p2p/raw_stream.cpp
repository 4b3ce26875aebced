/*
 * Adapts raw multiplexed streams and host streams to the ByteIO read/write pair, and implements
 * NegotiatedStream over a RawStream. NegotiatedStream hands out the bytes left over from protocol
 * negotiation before reading the raw stream, and PendingBytes guards those leftovers with a mutex
 * so concurrent readers each get different bytes. Close shuts the write side and then the read
 * side, and the deadline setters forward to the raw stream and report no error.
 */
#include "p2p/raw_stream.h"

#include <cstring>

namespace lk::p2p {

const Error& errStreamDeadline() {
  static const Error e = Error::Marker("deadline exceeded");
  return e;
}

const Error& errStreamReset() {
  static const Error e = Error::Marker("stream reset");
  return e;
}

// The lambdas capture s by reference, so the returned ByteIO must not outlive the stream.
ByteIO ioOf(RawStream& s) {
  return ByteIO{[&s](std::uint8_t* b, std::size_t n) { return s.Read(b, n); },
                [&s](ByteView d) { return s.Write(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()); }};
}

ByteIO ioOf(Stream& s) {
  return ByteIO{[&s](std::uint8_t* b, std::size_t n) { return s.Read(b, n); },
                [&s](ByteView d) { return s.Write(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()); }};
}

std::size_t PendingBytes::take(std::uint8_t* buf, std::size_t len) {
  std::lock_guard<std::mutex> l(mu_);
  std::size_t n = std::min(len, b_.size());
  if (n == 0) return 0;
  std::memcpy(buf, b_.data(), n);
  b_.erase(0, n);
  return n;
}

Result<std::size_t> NegotiatedStream::Read(std::uint8_t* buf, std::size_t len) {
  // Leftover bytes come first and can return short. For example, with 5 pending bytes and len 8
  // this returns 5; once take returns 0, every read goes to the raw stream.
  if (std::size_t n = pending_.take(buf, len)) return n;
  return raw_->Read(buf, len);
}

Result<std::size_t> NegotiatedStream::ReadOrSink(std::uint8_t* buf, std::size_t len, const ReadSink& sink,
                                                 const ReplySource* reply) {
  if (std::size_t n = pending_.take(buf, len)) return n;
  return raw_->ReadOrSink(buf, len, sink, reply);
}

Error NegotiatedStream::Close() {
  // Only the write-side error is returned, and CloseRead runs whether or not it failed.
  Error e = raw_->CloseWrite();
  raw_->CloseRead();
  return e;
}

Error NegotiatedStream::SetDeadline(MonoTime t) {
  raw_->SetReadDeadline(t);
  raw_->SetWriteDeadline(t);
  return {};
}

Error NegotiatedStream::SetReadDeadline(MonoTime t) {
  raw_->SetReadDeadline(t);
  return {};
}

Error NegotiatedStream::SetWriteDeadline(MonoTime t) {
  raw_->SetWriteDeadline(t);
  return {};
}

}  // namespace lk::p2p
