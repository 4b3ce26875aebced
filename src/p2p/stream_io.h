#pragma once
// Byte-stream access for the handshake codecs (multistream-select, the relay
// and identify messages, Noise). A stream is reached through two functions so
// that the same code runs on QUIC streams, yamux streams and in-memory pipes.
// The read function enforces the caller's deadline and reports it as an error.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/encoding.h"
#include "base/error.h"

namespace lk::p2p {

// Fills up to n bytes; returns how many (0 = end of stream) or an error.
using ReadFn = std::function<Result<std::size_t>(std::uint8_t* buf, std::size_t n)>;
// Writes all of data or returns an error.
using WriteFn = std::function<Error(ByteView data)>;

struct ByteIO {
  ReadFn read;
  WriteFn write;
};

const Error& errUnexpectedEOF();  // "unexpected EOF"

// Buffered reading for codecs that must not consume more than they use: bytes
// read past a message stay in `pending` for whoever reads the stream next.
class BufferedReader {
 public:
  explicit BufferedReader(ReadFn read, Bytes pending = {}) : read_(std::move(read)), buf_(std::move(pending)) {}
  // Reads one uvarint; at most 9 bytes.
  Result<std::uint64_t> readUvarint();
  // Reads exactly n bytes.
  Result<Bytes> readExact(std::size_t n);
  // One uvarint-length-prefixed message of at most maxLen bytes.
  Result<Bytes> readDelimited(std::size_t maxLen);
  // Bytes read from the stream but not yet consumed.
  Bytes takePending();
  const Bytes& pending() const { return buf_; }

 private:
  Error fill(std::size_t want);
  ReadFn read_;
  Bytes buf_;
  std::size_t pos_ = 0;
};

// uvarint length + data.
Bytes delimited(ByteView data);

}  // namespace lk::p2p
