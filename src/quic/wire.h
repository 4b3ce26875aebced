/*
 * Reads and writes QUIC varints, fixed-width big-endian integers and raw byte runs over a caller's
 * buffer. Each Reader call checks the bytes left first and, when they are too few, returns false
 * without moving. Each Writer call goes through Need, which makes a failure sticky, so later
 * writes are dropped and Ok() reports the failure once at the end.
 */
#pragma once
// Bounded byte reader and writer for QUIC wire formats (RFC 9000 section 16
// variable-length integers, network byte order). Neither allocates: the reader
// walks a caller's buffer, the writer fills one.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lk::quic {

constexpr std::uint64_t kMaxVarint = (1ull << 62) - 1;

// Gives the smallest encoding for v: 63 takes 1 byte, 64 takes 2, 16384 takes 4, and 2^30 or more
// takes 8.
inline std::size_t VarintLen(std::uint64_t v) {
  if (v < (1ull << 6)) return 1;
  if (v < (1ull << 14)) return 2;
  if (v < (1ull << 30)) return 4;
  return 8;
}

class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* Pos() const { return p_; }
  bool Empty() const { return p_ == end_; }

  bool U8(std::uint8_t& v) {
    if (p_ >= end_) return false;
    v = *p_++;
    return true;
  }
  bool Uint(std::size_t n, std::uint64_t& v) {
    if (Left() < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; i++) v = (v << 8) | *p_++;
    return true;
  }
  bool Varint(std::uint64_t& v) {
    if (p_ >= end_) return false;
    // The top two bits of the first byte give the length as a power of two, so 0x40 0x25 is a
    // two-byte varint whose value is 37.
    std::size_t n = std::size_t{1} << (*p_ >> 6);
    if (Left() < n) return false;
    // The two prefix bits are masked off before the remaining bytes are shifted in.
    v = *p_++ & 0x3f;
    for (std::size_t i = 1; i < n; i++) v = (v << 8) | *p_++;
    return true;
  }
  // Hands out a pointer into the caller's buffer, not a copy, so it stays valid only as long as
  // that buffer does.
  bool Bytes(std::size_t n, const std::uint8_t*& out) {
    if (Left() < n) return false;
    out = p_;
    p_ += n;
    return true;
  }
  bool Skip(std::size_t n) {
    if (Left() < n) return false;
    p_ += n;
    return true;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

class Writer {
 public:
  Writer(std::uint8_t* p, std::size_t n) : start_(p), p_(p), end_(p + n) {}
  std::size_t Len() const { return static_cast<std::size_t>(p_ - start_); }
  std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }
  std::uint8_t* Pos() { return p_; }
  std::uint8_t* Start() { return start_; }
  bool Ok() const { return ok_; }

  void U8(std::uint8_t v) {
    if (!Need(1)) return;
    *p_++ = v;
  }
  void Uint(std::size_t n, std::uint64_t v) {
    if (!Need(n)) return;
    for (std::size_t i = 0; i < n; i++) *p_++ = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  }
  void Varint(std::uint64_t v) { VarintN(v, VarintLen(v)); }
  // Encodes v in exactly n bytes (n = 1, 2, 4 or 8), for length fields written later.
  void VarintN(std::uint64_t v, std::size_t n) {
    if (!Need(n)) return;
    // The big-endian bytes are written first and the length prefix is then ORed into the top two
    // bits, so 300 in two bytes becomes 0x01 0x2c, then 0x41 0x2c.
    std::uint8_t prefix = n == 1 ? 0 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
    for (std::size_t i = 0; i < n; i++) p_[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    p_[0] = static_cast<std::uint8_t>((p_[0] & 0x3f) | prefix);
    p_ += n;
  }
  void Bytes(const void* d, std::size_t n) {
    if (!Need(n)) return;
    if (n) std::memcpy(p_, d, n);
    p_ += n;
  }
  // Hands out n bytes to fill in place (nullptr when they do not fit).
  std::uint8_t* Reserve(std::size_t n) {
    if (!Need(n)) return nullptr;
    std::uint8_t* r = p_;
    p_ += n;
    return r;
  }
  void Zeros(std::size_t n) {
    if (!Need(n)) return;
    std::memset(p_, 0, n);
    p_ += n;
  }

 private:
  // Once any write has failed, every later one fails too, even one that would fit, so Len() covers
  // only what was written before the first overflow.
  bool Need(std::size_t n) {
    if (!ok_ || Left() < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::uint8_t* start_;
  std::uint8_t* p_;
  std::uint8_t* end_;
  bool ok_ = true;
};

}  // namespace lk::quic
