#pragma once
// Byte-stream access for the forwarding wire formats. A stream is reached
// through two functions so that the same code runs on peer streams, sockets
// and in-memory buffers. The read function enforces the caller's deadline
// (the stream's own deadline, or a poll limit) and reports it as an error.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "base/error.h"

namespace lk::forward {

// Fills up to n bytes; returns how many (0 = end of stream) or an error.
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
// Writes up to n bytes; returns how many were taken or an error.
using WriteFn = std::function<Result<std::size_t>(const char* buf, std::size_t n)>;

const Error& errEOF();            // "EOF": the stream ended before the first byte
const Error& errUnexpectedEOF();  // "unexpected EOF": it ended part-way
const Error& errShortWrite();     // "short write": a write took nothing and reported no error

// Reads exactly n bytes into buf.
Error readFull(const ReadFn& read, char* buf, std::size_t n);

// Writes every buffer completely, in order, writing the rest again after a
// partial write; the first error is returned at once.
Error writeFull(const WriteFn& write, std::initializer_list<std::string_view> bufs);

}  // namespace lk::forward
