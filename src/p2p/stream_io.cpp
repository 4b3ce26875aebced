/*
 * Implements BufferedReader over a ReadFn. fill reads 4096-byte chunks into buf_ until want
 * unconsumed bytes follow pos_, and readUvarint, readExact and readDelimited consume from there.
 * Any excess stays for takePending. delimited writes the matching uvarint length prefix.
 */
#include "p2p/stream_io.h"

#include <string>

namespace lk::p2p {

const Error& errUnexpectedEOF() {
  static const Error e = Error::Marker("unexpected EOF");
  return e;
}

Error BufferedReader::fill(std::size_t want) {
  while (buf_.size() - pos_ < want) {
    // The buffer is reset only when fully consumed, so unconsumed bytes are never dropped.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    std::uint8_t tmp[4096];
    auto n = read_(tmp, sizeof tmp);
    if (!n.ok()) return n.error();
    // End of stream before want bytes arrive is an error, even if some bytes came.
    if (*n == 0) return errUnexpectedEOF();
    buf_.append(reinterpret_cast<const char*>(tmp), *n);
  }
  return {};
}

Result<std::uint64_t> BufferedReader::readUvarint() {
  // Tries prefixes of 1 to 9 bytes. For example, 0x96 0x01 fails to decode at 1 byte, then decodes
  // at 2 as 150, and pos_ advances by 2.
  for (std::size_t need = 1; need <= 9; ++need) {
    if (Error e = fill(need)) return e;
    auto v = lk::readUvarint(ByteView(buf_).substr(pos_, need));
    if (v) {
      pos_ += v->length;
      return v->value;
    }
    // Still more to come only while the last byte read has its high bit set.
    if ((static_cast<std::uint8_t>(buf_[pos_ + need - 1]) & 0x80) == 0) return Error::New("invalid varint");
  }
  return Error::New("varint too long");
}

Result<Bytes> BufferedReader::readExact(std::size_t n) {
  if (Error e = fill(n)) return e;
  Bytes out = buf_.substr(pos_, n);
  pos_ += n;
  return out;
}

Result<Bytes> BufferedReader::readDelimited(std::size_t maxLen) {
  auto len = readUvarint();
  if (!len.ok()) return len.error();
  // The length is checked before any payload is read, so a large prefix never causes a read of
  // that size.
  if (*len > maxLen)
    return Error::New("message of " + std::to_string(*len) + " bytes exceeds the limit of " +
                      std::to_string(maxLen));
  return readExact(static_cast<std::size_t>(*len));
}

Bytes BufferedReader::takePending() {
  Bytes out = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return out;
}

Bytes delimited(ByteView data) {
  Bytes out;
  appendUvarint(out, data.size());
  out.append(data);
  return out;
}

}  // namespace lk::p2p
