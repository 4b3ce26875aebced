/*
 * Converts bytes to and from text encodings and computes FNV-1a hashes. Decoders look each symbol
 * up in a 256-entry table built at compile time by makeMap. The public base64 functions only
 * choose an alphabet, a table and whether '=' padding is written or required, and share b64Encode
 * and b64Decode. Base32 and base58 run their own bit-buffer and big-number loops. Each decoding
 * failure is an Error whose text names an input offset.
 */
#include "base/encoding.h"

#include <array>

namespace lk {

namespace {

constexpr char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB32Upper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kB32Lower[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

using DecodeMap = std::array<std::uint8_t, 256>;

// Every slot starts at 0xFF, the not-in-alphabet mark, then each alphabet byte gets its index.
// With foldCase, an upper-case letter's lower-case twin gets the same index; that is how the
// base32 table accepts both cases while the digits 2 to 7 keep one entry.
constexpr DecodeMap makeMap(const char* alphabet, int n, bool foldCase = false) {
  DecodeMap m{};
  for (auto& v : m) v = 0xFF;
  for (int i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    m[c] = static_cast<std::uint8_t>(i);
    if (foldCase && c >= 'A' && c <= 'Z') m[c - 'A' + 'a'] = static_cast<std::uint8_t>(i);
  }
  return m;
}

constexpr DecodeMap kStd64Map = makeMap(kStd64, 64);
constexpr DecodeMap kURL64Map = makeMap(kURL64, 64);
constexpr DecodeMap kB32Map = makeMap(kB32Upper, 32, true);
constexpr DecodeMap kB58Map = makeMap(kB58, 58);

std::string b64Encode(ByteView in, const char* alphabet, bool pad) {
  std::string out;
  // Four symbols for each started group of three bytes is the padded length, so unpadded output
  // never needs more.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes remain and fill the high bits of a zeroed group. Example: the single byte 'M'
  // (77) gives indexes 19 and 16, which is "TQ", then "==" when padded.
  std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = b(i) << 16;
  if (rest == 2) v |= b(i + 1) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) {
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

Error corrupt(const char* kind, std::size_t at) {
  return Error::New(std::string("illegal ") + kind + " data at input byte " + std::to_string(at));
}

bool isNewline(char c) { return c == '\r' || c == '\n'; }

// Decodes in quanta of four symbols; line breaks are skipped anywhere, padding
// (when the encoding has it) ends the data and must be complete.
Result<Bytes> b64Decode(std::string_view src, const DecodeMap& map, bool padded) {
  Bytes out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  for (;;) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool end = false;
    // j counts the symbols of the current quantum. A line break undoes the coming ++j, so the same
    // slot is filled by the next byte.
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // Input ended inside a quantum. One symbol carries only six bits and is never a byte, and
        // a padded encoding needs every quantum complete; the offset reported is where that
        // quantum began.
        if (j == 1 || padded) return corrupt("base64", si - j);
        dlen = j;
        end = true;
        break;
      }
      char in = src[si++];
      std::uint8_t v = map[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        --j;
        continue;
      }
      // Any byte outside the alphabet other than '=' is an error, and for the unpadded decoders
      // '=' is one too.
      if (!padded || in != '=') return corrupt("base64", si - 1);
      // Padding: only after two or three symbols.
      if (j < 2) return corrupt("base64", si - 1);
      // After two symbols a second '=' must follow, with line breaks allowed between them. "TQ=="
      // decodes to the byte 77, while "TQ=" is refused.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corrupt("base64", src.size());
        if (src[si] != '=') return corrupt("base64", si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return corrupt("base64", si);  // data after the padding
      // With n real symbols, n minus one bytes come out, so two symbols give one byte and three
      // give two.
      dlen = j;
      end = true;
      break;
    }
    std::uint32_t val = std::uint32_t(dbuf[0]) << 18 | std::uint32_t(dbuf[1]) << 12 | std::uint32_t(dbuf[2]) << 6 | dbuf[3];
    out += static_cast<char>(val >> 16);
    if (dlen >= 3) out += static_cast<char>(val >> 8);
    if (dlen == 4) out += static_cast<char>(val);
    if (end) return out;
  }
}

}  // namespace

std::string base64StdEncode(ByteView in) { return b64Encode(in, kStd64, true); }
std::string base64RawURLEncode(ByteView in) { return b64Encode(in, kURL64, false); }
std::string base64URLEncode(ByteView in) { return b64Encode(in, kURL64, true); }
Result<Bytes> base64StdDecode(std::string_view in) { return b64Decode(in, kStd64Map, true); }
Result<Bytes> base64RawURLDecode(std::string_view in) { return b64Decode(in, kURL64Map, false); }
Result<Bytes> base64URLDecode(std::string_view in) { return b64Decode(in, kURL64Map, true); }
Result<Bytes> base64RawStdDecode(std::string_view in) { return b64Decode(in, kStd64Map, false); }

std::string base32Encode(ByteView in, bool lower) {
  const char* alphabet = lower ? kB32Lower : kB32Upper;
  std::string out;
  out.reserve((in.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buffer = (buffer << 8) | c;
    bits += 8;
    // Pending bits sit at the low end of buffer, and the mask of 31 drops older ones. Example:
    // byte 0xFF emits index 31, then its three leftover bits are shifted up to index 28, giving
    // "74" in lower case.
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

Result<Bytes> base32Decode(std::string_view in) {
  Bytes out;
  out.reserve(in.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t symbols = 0, lastAt = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (isNewline(c)) continue;
    std::uint8_t v = kB32Map[static_cast<unsigned char>(c)];
    if (v == 0xFF) return corrupt("base32", i);
    buffer = (buffer << 5) | v;
    bits += 5;
    ++symbols;
    lastAt = i;
    // Once eight bits are collected they leave as a byte, and the buffer is masked back to the
    // leftover bits so it stays small.
    if (bits >= 8) {
      out += static_cast<char>(buffer >> (bits - 8));
      bits -= 8;
      buffer &= (1u << bits) - 1;
    }
  }
  // A final group of 1, 3 or 6 symbols cannot come from whole bytes.
  switch (symbols % 8) {
    // The offset is that of the last symbol read. An empty or newline-only input has zero symbols
    // and decodes to no bytes.
    case 1: case 3: case 6:
      return corrupt("base32", lastAt);
    default:
      return out;
  }
}

std::string base58Encode(ByteView in) {
  // Leading zero bytes have no numeric value, so they are counted and written back as '1', the
  // alphabet's first symbol.
  std::size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::string digits;
  digits.reserve(in.size() * 138 / 100 + 1);
  // Multiplies the digit string by 256 and adds the byte, carrying upward. Digits hold the values
  // 0 to 57 until the final mapping. Example: {0x00, 0x01} gives one zero and the digit 1, so
  // "12".
  for (std::size_t i = zeros; i < in.size(); ++i) {
    std::uint32_t carry = static_cast<unsigned char>(in[i]);
    for (char& d : digits) {
      carry += static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 8;
      d = static_cast<char>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits += static_cast<char>(carry % 58);
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kB58[static_cast<unsigned char>(*it)];
  return out;
}

Result<Bytes> base58Decode(std::string_view in) {
  // Each leading '1' stands for one zero byte, so an input made only of '1's decodes to that many
  // zero bytes.
  std::size_t ones = 0;
  while (ones < in.size() && in[ones] == '1') ++ones;
  // Bytes, least significant first.
  std::string bytes;
  bytes.reserve(in.size() * 733 / 1000 + 1);
  // The same carry scheme in the other direction: the bytes are multiplied by 58 and the digit is
  // added, so "12" decodes back to {0x00, 0x01}.
  for (std::size_t i = ones; i < in.size(); ++i) {
    std::uint8_t v = kB58Map[static_cast<unsigned char>(in[i])];
    if (v == 0xFF) return Error::New("invalid base58 digit at input byte " + std::to_string(i));
    std::uint32_t carry = v;
    for (char& b : bytes) {
      carry += static_cast<std::uint32_t>(static_cast<unsigned char>(b)) * 58;
      b = static_cast<char>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes += static_cast<char>(carry & 0xFF);
      carry >>= 8;
    }
  }
  Bytes out(ones, '\0');
  out.append(bytes.rbegin(), bytes.rend());
  return out;
}

std::string hexEncode(ByteView in) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (unsigned char c : in) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(in.size() / 2);
  // Pairs are checked first, so a bad byte in the even-length part is reported before an odd
  // length. "abx" reports 'x' at offset 2, while "abc" is an odd-length error.
  for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
    int hi = val(in[i]), lo = val(in[i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t at = hi < 0 ? i : i + 1;
      return Error::New("encoding/hex: invalid byte at input byte " + std::to_string(at));
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  if (in.size() % 2 != 0) {
    if (val(in.back()) < 0) return Error::New("encoding/hex: invalid byte at input byte " + std::to_string(in.size() - 1));
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

// Seven bits per byte, low group first, with the high bit set on every byte but the last. Example:
// 300 becomes 0xAC 0x02.
void appendUvarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

std::optional<Uvarint> readUvarint(ByteView in) {
  std::uint64_t value = 0;
  // At most nine bytes are read, so values up to 63 bits are accepted. A byte without the high bit
  // ends the number; a final zero after other bytes, as in 0x80 0x00, could have been shorter and
  // is refused.
  for (std::size_t i = 0; i < in.size() && i < 9; ++i) {
    auto b = static_cast<unsigned char>(in[i]);
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      if (b == 0 && i > 0) return std::nullopt;  // a trailing zero group: not minimal
      return Uvarint{value, i + 1};
    }
  }
  return std::nullopt;  // truncated, or longer than nine bytes
}

std::uint32_t fnv1a32(ByteView in) {
  // Each byte is XORed into the state, which is then multiplied by a fixed constant, with unsigned
  // wrap-around.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : in) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::uint64_t fnv1a64(ByteView in) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : in) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace lk
