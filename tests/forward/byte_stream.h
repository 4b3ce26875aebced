#pragma once
// In-memory ends for the stream functions: a reader that hands out its bytes in
// small pieces and a writer that takes a limited number of bytes per call.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "talvocore/forward/stream_io.h"

namespace lk::forward::test {

// Reads data in pieces of at most `piece` bytes, then reports the end (or
// `atEnd` when it is set). `consumed` tells how far the reader got.
struct MemoryReader {
  explicit MemoryReader(std::string d, std::size_t p = 3, Error end = {})
      : data(std::move(d)), piece(p), atEnd(std::move(end)) {}

  std::string data;
  std::size_t piece;
  Error atEnd;
  std::size_t consumed = 0;

  ReadFn fn() {
    return [this](char* buf, std::size_t n) -> Result<std::size_t> {
      if (consumed == data.size()) {
        if (atEnd) return atEnd;
        return std::size_t{0};
      }
      std::size_t k = std::min({n, piece, data.size() - consumed});
      std::memcpy(buf, data.data() + consumed, k);
      consumed += k;
      return k;
    };
  }
};

// Takes at most `piece` bytes per write; after `failAfter` bytes it fails with
// `failure`, or (when failure is empty) takes nothing.
struct MemoryWriter {
  std::string out;
  std::size_t piece = SIZE_MAX;
  std::size_t failAfter = SIZE_MAX;
  Error failure;
  int calls = 0;

  WriteFn fn() {
    return [this](const char* buf, std::size_t n) -> Result<std::size_t> {
      calls++;
      if (out.size() >= failAfter) {
        if (failure) return failure;
        return std::size_t{0};
      }
      std::size_t k = std::min({n, piece, failAfter - out.size()});
      out.append(buf, k);
      return k;
    };
  }
};

}  // namespace lk::forward::test
