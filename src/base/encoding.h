#pragma once
// Byte encodings: base32 (RFC 4648), base58btc, base64 (standard and URL-safe,
// padded or not), hex, unsigned varint (multiformats), FNV-1a.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lk {

using Bytes = std::string;  // byte strings are std::string throughout
using ByteView = std::string_view;

// base64. Decoders skip '\r' and '\n' anywhere; any other byte outside the
// alphabet is an error "illegal base64 data at input byte N"; padded decoders
// require correct '=' padding, unpadded ones refuse '='.
std::string base64StdEncode(ByteView in);          // with '='
std::string base64RawURLEncode(ByteView in);       // URL-safe, no '='
std::string base64URLEncode(ByteView in);          // URL-safe, with '='
Result<Bytes> base64StdDecode(std::string_view in);
Result<Bytes> base64RawURLDecode(std::string_view in);
Result<Bytes> base64URLDecode(std::string_view in);
Result<Bytes> base64RawStdDecode(std::string_view in);

// base32, RFC 4648 alphabet; lower=true writes lower case (multibase 'b');
// no padding. Decoding accepts either case, no padding.
std::string base32Encode(ByteView in, bool lower = true);
Result<Bytes> base32Decode(std::string_view in);

// base58 with the Bitcoin alphabet.
std::string base58Encode(ByteView in);
Result<Bytes> base58Decode(std::string_view in);

std::string hexEncode(ByteView in);  // lower case
Result<Bytes> hexDecode(std::string_view in);  // either case, even length

// Unsigned LEB128 varint as multiformats use it (at most 9 bytes, minimal).
void appendUvarint(Bytes& out, std::uint64_t v);
// Reads a varint from the front of in; returns the value and the bytes used,
// or nullopt when truncated, over-long or not minimal.
struct Uvarint {
  std::uint64_t value;
  std::size_t length;
};
std::optional<Uvarint> readUvarint(ByteView in);

std::uint32_t fnv1a32(ByteView in);
std::uint64_t fnv1a64(ByteView in);

}  // namespace lk
