/*
 * Checks the base64, base32, base58 and hex codecs, the unsigned varint writer and reader, and
 * both FNV-1a hashes against fixed vectors. Most tests walk a table, encoding each input to an
 * exact string and decoding it back. Decodes that must fail are checked by their exact error text.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace lk {
namespace {

// Dereferences the Result without checking ok(), so it suits only hex literals known to be well
// formed.
Bytes unhex(std::string_view h) { return *hexDecode(h); }

// The 1- and 2-byte rows show the padding rule: two characters plus "==", or three plus "=", which
// the raw form drops. Only the last row tells the standard and URL alphabets apart.
TEST(Base64, EncodeVectors) {
  struct Case {
    Bytes in;
    const char* std;
    const char* url;
    const char* rawURL;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64StdEncode(c.in), c.std);
    EXPECT_EQ(base64URLEncode(c.in), c.url);
    EXPECT_EQ(base64RawURLEncode(c.in), c.rawURL);
    EXPECT_EQ(*base64StdDecode(c.std), c.in);
    EXPECT_EQ(*base64URLDecode(c.url), c.in);
    EXPECT_EQ(*base64RawURLDecode(c.rawURL), c.in);
  }
}

// The reported offset is where decoding fails. In "aGVsbG8" the trailing group of three starts at
// byte 4, and "aGVs bG8=" fails on the space at byte 4 because only CR and LF are skipped.
TEST(Base64, DecodeErrorsAndLineBreaks) {
  using Decoder = Result<Bytes> (*)(std::string_view);
  struct Case {
    Decoder dec;
    std::string in;
    std::string want;  // decoded bytes, or the error text when it starts with "illegal"
  } cases[] = {
      {base64StdDecode, "aGVs\r\nbG8=", "hello"},
      {base64StdDecode, "aGVsbG8=\n", "hello"},
      {base64StdDecode, "aGVsbG8", "illegal base64 data at input byte 4"},      // padding missing
      {base64StdDecode, "aGVsbG8==", "illegal base64 data at input byte 8"},    // data after padding
      {base64StdDecode, "aG=v", "illegal base64 data at input byte 2"},
      {base64StdDecode, "aG=", "illegal base64 data at input byte 3"},
      {base64StdDecode, "=", "illegal base64 data at input byte 0"},
      {base64StdDecode, "a-b_", "illegal base64 data at input byte 1"},
      {base64StdDecode, "aGVs bG8=", "illegal base64 data at input byte 4"},
      {base64RawURLDecode, "aGVs\nbG8", "hello"},
      {base64RawURLDecode, "aGVsbG8=", "illegal base64 data at input byte 7"},  // no '=' without padding
      {base64RawURLDecode, "a+b/", "illegal base64 data at input byte 1"},
      {base64RawURLDecode, "a", "illegal base64 data at input byte 0"},
      {base64RawURLDecode, "abcde", "illegal base64 data at input byte 4"},
      {base64RawStdDecode, "+/8", "\xFB\xFF"},
      {base64URLDecode, "-_8", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = c.dec(c.in);
    // A starts-with test on "illegal" decides whether the row expects an error, so no row's
    // decoded bytes may begin with that word.
    if (c.want.rfind("illegal", 0) == 0) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.want) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// base32Encode writes lower case without padding by default, and upper case when passed false;
// decoding takes either case.
TEST(Base32, VectorsCaseAndErrors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},           {"f", "my"},          {"fo", "mzxq"},           {"foo", "mzxw6"},
               {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32Encode(c.in), c.out);
    EXPECT_EQ(*base32Decode(c.out), c.in);
    std::string upper = base32Encode(c.in, false);
    EXPECT_EQ(*base32Decode(upper), c.in);
  }
  EXPECT_EQ(base32Encode("foobar", false), "MZXW6YTBOI");
  // No byte count encodes to 1, 3 or 6 characters; the digit 1, padding and a space are refused
  // too.
  for (const char* bad : {"m", "mzx", "mzxw6y", "my1", "my==", "m y"}) EXPECT_FALSE(base32Decode(bad).ok()) << bad;
}

// Vectors are compared through hex so leading zero bytes show. Each leading zero byte becomes one
// '1' character.
TEST(Base58, BitcoinVectors) {
  struct Case {
    const char* hex;
    const char* b58;
  } cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58Encode(unhex(c.hex)), c.b58) << c.hex;
    auto r = base58Decode(c.b58);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(hexEncode(*r), c.hex);
  }
  for (const char* bad : {"0", "O", "I", "l", "abc+"}) EXPECT_FALSE(base58Decode(bad).ok()) << bad;
}

TEST(Hex, DecodeEitherCaseRefuseOddAndJunk) {
  EXPECT_EQ(*hexDecode("0aFf"), "\x0a\xff");
  EXPECT_EQ(hexEncode("\x0a\xff"), "0aff");
  EXPECT_EQ(hexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_FALSE(hexDecode("zz").ok());
  EXPECT_FALSE(hexDecode("0g").ok());
}

// Seven value bits go in each byte, low group first, and the high bit marks that more follows. For
// example, 300 is 0x12C: its low seven bits 0x2c with 0x80 give 0xac, and 300 >> 7 gives 0x02.
TEST(Uvarint, MinimalAtMostNineBytes) {
  struct Case {
    std::uint64_t v;
    const char* hex;
  } cases[] = {{0, "00"},         {1, "01"},          {127, "7f"},   {128, "8001"},
               {255, "ff01"},     {300, "ac02"},      {16384, "808001"},
               {0x7FFFFFFFFFFFFFFFull, "ffffffffffffffff7f"}};
  for (const auto& c : cases) {
    Bytes b;
    appendUvarint(b, c.v);
    EXPECT_EQ(hexEncode(b), c.hex);
    auto r = readUvarint(b + "zz");  // bytes after it are not read
    ASSERT_TRUE(r) << c.hex;
    EXPECT_EQ(r->value, c.v);
    EXPECT_EQ(r->length, b.size());
  }
  // Refused: input that ends while the high bit says more follows, non-minimal forms ending in a
  // zero byte, and any tenth byte.
  for (const char* bad : {"", "80", "ff", "8000", "ff00", "ffffffffffffffff80", "ffffffffffffffffff01"})
    EXPECT_FALSE(readUvarint(unhex(bad))) << bad;
}

// The empty-input rows give each hash's starting value, since no byte has been folded in.
TEST(Fnv1a, Vectors) {
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

}  // namespace
}  // namespace lk
