/*
 * Loops on a read or write function until a whole buffer has moved. A zero count becomes one of
 * three marker errors, each a function-local static, so every call returns the same object.
 */
#include "talvocore/forward/stream_io.h"

namespace lk::forward {

const Error& errEOF() {
  static const Error e = Error::Marker("EOF");
  return e;
}

const Error& errUnexpectedEOF() {
  static const Error e = Error::Marker("unexpected EOF");
  return e;
}

const Error& errShortWrite() {
  static const Error e = Error::Marker("short write");
  return e;
}

// Example: with n=8, reads of 5 and then 0 give unexpected EOF, while a first read of 0 gives EOF.
// A count larger than asked is an error rather than trusted, since it would push got past n.
Error readFull(const ReadFn& read, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    Result<std::size_t> r = read(buf + got, n - got);
    if (!r.ok()) return r.error();
    if (*r == 0) return got == 0 ? errEOF() : errUnexpectedEOF();
    if (*r > n - got) return Error::New("read returned more bytes than asked for");
    got += *r;
  }
  return {};
}

// An empty list, or empty buffers, write nothing and succeed. A zero count without an error ends
// in short write instead of looping forever.
Error writeFull(const WriteFn& write, std::initializer_list<std::string_view> bufs) {
  for (std::string_view b : bufs) {
    while (!b.empty()) {
      Result<std::size_t> w = write(b.data(), b.size());
      if (!w.ok()) return w.error();
      if (*w == 0) return errShortWrite();
      if (*w > b.size()) return Error::New("write reported more bytes than given");
      b.remove_prefix(*w);
    }
  }
  return {};
}

}  // namespace lk::forward
