/*
 * Tests the JSON Value type: encoding strings, numbers and layouts, strict parsing with exact
 * error texts, reading one value from a byte source that may block, and member lookup with typed
 * reads. Object members keep insertion order unless built by sortedObject. The Source helper feeds
 * readFirstValue in fixed chunks and counts reads past the end. This lets tests prove the reader
 * stops as soon as a value is complete.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lk::json {
namespace {

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},           // truncated sequence: one per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate is invalid
      {"\xC0\xAF", R"("\ufffd\ufffd")"},           // over-long form
      {std::string("\x01\x1f\b\f\0", 5), R"("\u0001\u001f\u0008\u000c\u0000")"},
      {"\n\r\t\"\\/", R"("\n\r\t\"\\/")"},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteString(c.in), c.want) << c.in;
    EXPECT_EQ(encode(Value(c.in)), c.want) << c.in;
  }
  // Passing false turns off only the <, > and & escapes for quoteString; escapeHTML does the same
  // for encode.
  EXPECT_EQ(quoteString("<&>", false), R"("<&>")");
  EncodeOptions noHTML;
  noHTML.escapeHTML = false;
  EXPECT_EQ(encode(Value("<\xE2\x80\xA8"), noHTML), R"("<\u2028")");  // U+2028 is always escaped
}

// Doubles are written in plain notation from 1e-6 up to 1e20 and in e-notation outside that, as
// 1e+21 and 1e-7 show. -0 keeps its sign, and NaN, which JSON cannot hold, is written as null.
TEST(JsonEncode, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.0, "1"},       {0.1, "0.1"},       {-2.5, "-2.5"},          {1e20, "100000000000000000000"},
      {1e21, "1e+21"},  {1e-6, "0.000001"}, {1e-7, "1e-7"},          {1.5e-10, "1.5e-10"},
      {-0.0, "-0"},     {5e-324, "5e-324"}, {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(Value(c.in)), c.want) << c.in;
  EXPECT_EQ(encode(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(encode(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

// With indent set, each element sits on its own line at depth times indent spaces, and keys are
// followed by ": ". Empty arrays and objects stay as [] and {}. prefix starts every line after the
// first, before the indentation.
TEST(JsonEncode, CompactAndIndentedLayouts) {
  Value v = Value::object();
  v["z"] = 1;  // insertion order is kept
  v["a"] = Value::array({1, Value::object({{"c", Value::array()}}), "x"});
  v["e"] = Value::object();
  v["n"] = nullptr;
  v["t"] = true;
  EXPECT_EQ(encode(v), R"({"z":1,"a":[1,{"c":[]},"x"],"e":{},"n":null,"t":true})");

  EncodeOptions ind;
  ind.indent = 2;
  EXPECT_EQ(encode(v, ind),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    },\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"n\": null,\n"
            "  \"t\": true\n"
            "}");
  ind.prefix = ">";
  EXPECT_EQ(encode(Value::array({1}), ind), "[\n>  1\n>]");
  EXPECT_EQ(encode(Value::array(), ind), "[]");
  EXPECT_EQ(encode(Value::object(), ind), "{}");
}

// Keys are ordered by raw bytes, so upper case sorts before lower case and a multi-byte letter
// comes after ASCII.
TEST(JsonEncode, SortedObjectUsesByteOrder) {
  Value v = sortedObject({{"b", 2}, {"B", 1}, {"a", 3}, {"\xC3\xA9", 4}});
  EXPECT_EQ(encode(v), "{\"B\":1,\"a\":3,\"b\":2,\"\xC3\xA9\":4}");
}

// Incomplete input of any kind, including white space alone and a cut literal, gives the
// end-of-input error, which Is() matches. A leading zero ends the number, so "01" fails on the 1
// as a second top-level value.
TEST(JsonParse, ErrorsNameTheFault) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
  EXPECT_TRUE(parse("").error().Is(errEndOfInput()));
}

TEST(JsonParse, NestingLimit) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(512)).ok());
  auto r = parse(nested(513));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exceeded max depth");
  // Deep input is refused without recursion, however deep it is.
  EXPECT_FALSE(parse(std::string(1 << 20, '[')).ok());
}

// Invalid bytes and lone surrogate escapes decode to the replacement character. A high surrogate
// followed by an escape that is no low surrogate gives the replacement character, and the second
// escape stays a character of its own. A proper pair joins into one four-byte character.
TEST(JsonParse, BrokenTextInStringsReadsAsReplacementCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("\u003c\u00e9")", "<\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
  }
}

// used counts bytes up to the end of the first value, including leading white space but not what
// follows. "  12 34" gives 4: two spaces and two digits. In "[1,[2]]]" the extra bracket is left
// unread.
TEST(JsonParse, FirstValueStopsAtItsEnd) {
  struct Case {
    std::string in;
    std::size_t used;
  } cases[] = {
      {"{\"a\":1} trailing", 7}, {"[1,[2]]]", 7}, {"\"x\"y", 3}, {"true false", 4},
      {"  12 34", 4},            {"12", 2},       {"-1.5e3,", 6}, {"null", 4},
  };
  for (const auto& c : cases) {
    std::size_t used = 0;
    auto r = parseFirst(c.in, &used);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(used, c.used) << c.in;
  }
  EXPECT_TRUE(parseFirst("   ").error().Is(errEndOfInput()));
  EXPECT_TRUE(parseFirst("{\"a\":").error().Is(errEndOfInput()));
  EXPECT_EQ(parseFirst("]").error().message(), "invalid character ']' looking for beginning of value");
}

// A byte source that hands out `data` in chunks of `chunk` bytes and then
// fails, as a stream with nothing more to read would block.
struct Source {
  std::string data;
  std::size_t chunk;
  std::size_t pos = 0;
  // Counts calls made after all of data was handed out; a reader that asks again once a value is
  // complete raises it.
  int readsPastEnd = 0;
  std::size_t total = 0;
  // The lambda captures this, so the Source must outlive the returned function and stay at the
  // same address.
  ReadFn fn() {
    return [this](char* buf, std::size_t n) -> Result<std::size_t> {
      if (pos == data.size()) {
        ++readsPastEnd;
        return Error::New("would block");
      }
      std::size_t k = std::min({n, chunk, data.size() - pos});
      data.copy(buf, k, pos);
      pos += k;
      total += k;
      return k;
    };
  }
};

// Each value ends on a closing bracket, a quote or a literal's last letter, so the reader can tell
// it is complete without another byte. Chunk sizes 1, 3 and 4096 check this however the value is
// split. The "}" inside a string and the escaped quote test that such characters are not
// miscounted. leftover starts as "junk" to show it is replaced, not appended to.
TEST(JsonReadFirstValue, DoesNotWaitPastTheValue) {
  for (std::string value : {"{\"a\":[1,2,{\"b\":\"}\"}]}", "[]", "\"s\\\"\"", "true", "null"}) {
    for (std::size_t chunk : {1, 3, 4096}) {
      Source src{value, chunk};
      std::string leftover = "junk";
      auto r = readFirstValue(src.fn(), 1024, &leftover);
      ASSERT_TRUE(r.ok()) << value << " chunk " << chunk << ": " << r.error().message();
      EXPECT_EQ(src.readsPastEnd, 0) << value;
      EXPECT_EQ(leftover, "");
      EXPECT_EQ(encode(*r), encode(*parse(value)));
    }
  }
}

// Bytes read past the first value come back in leftover, here the line feed and the start of the
// next value that arrived in the same chunk.
TEST(JsonReadFirstValue, LeftoverEndOfInputAndErrors) {
  Source src{"{\"a\":1}\n{\"b\"", 4096};
  std::string leftover;
  auto r = readFirstValue(src.fn(), 1024, &leftover);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(leftover, "\n{\"b\"");

  // A top-level number needs the byte after it or the end of input.
  std::size_t pos = 0;
  std::string text = "42";
  // Gives one byte per call, then 0 for end of input. pos and text are captured by reference, so
  // resetting them reuses this source for a new input.
  auto eofAfter = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    if (pos == text.size()) return std::size_t{0};
    buf[0] = text[pos++];
    return std::size_t{1};
  };
  auto num = readFirstValue(eofAfter, 1024);
  ASSERT_TRUE(num.ok());
  EXPECT_EQ(num->get<int>(), 42);

  pos = 0;
  text = "  ";
  EXPECT_TRUE(readFirstValue(eofAfter, 1024).error().Is(errEndOfInput()));
  pos = 0;
  text = "[1,";
  EXPECT_TRUE(readFirstValue(eofAfter, 1024).error().Is(errEndOfInput()));

  // A complete bad text returns the syntax error; a text cut short returns the read error
  // unchanged.
  Source bad{"[1,]", 4096};
  EXPECT_EQ(readFirstValue(bad.fn(), 1024).error().message(), "invalid character ']' looking for beginning of value");
  Source blocked{"[1,", 4096};
  EXPECT_EQ(readFirstValue(blocked.fn(), 1024).error().message(), "would block");
}

// The cap counts the value's own bytes: 10 bytes pass a cap of 10, and 11 fail with a message
// naming the cap.
TEST(JsonReadFirstValue, ByteCap) {
  std::string ten = "[\"123456\"]";  // 10 bytes
  ASSERT_EQ(ten.size(), 10u);
  Source fits{ten, 3};
  EXPECT_TRUE(readFirstValue(fits.fn(), 10).ok());

  Source over{"[\"1234567\"]", 3};
  EXPECT_EQ(readFirstValue(over.fn(), 10).error().message(), "json value exceeds 10 bytes");

  // Endless white space: refused after the cap, having read at most one byte more.
  std::size_t total = 0;
  // Fills every buffer with spaces and never ends, so only the cap can stop the reader.
  auto spaces = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    std::fill(buf, buf + n, ' ');
    total += n;
    return n;
  };
  EXPECT_FALSE(readFirstValue(spaces, 100000).ok());
  EXPECT_LE(total, 100001u);

  // A number that fills the cap exactly ends on the next byte.
  Source num{"1234567890 ", 4096};
  auto r = readFirstValue(num.fn(), 10);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->get<std::int64_t>(), 1234567890);
  Source longNum{"12345678901 ", 4096};
  EXPECT_FALSE(readFirstValue(longNum.fn(), 10).ok());
}

// member returns the last key that matches the name when case is folded, Unicode letters included,
// so of "name" and "Name" the later one wins; a non-object gives nullptr. checkMembers takes the
// allowed names and reports a key outside them by name.
TEST(JsonMembers, ExactThenCaseInsensitiveLastWins) {
  struct Case {
    std::string doc, name;
    int want;  // -1: absent
  } cases[] = {
      {R"({"name":1})", "name", 1},
      {R"({"NAME":1})", "name", 1},
      {R"({"name":1,"Name":2})", "name", 2},
      {R"({"Name":2,"name":1})", "name", 1},
      {R"({"namex":1})", "name", -1},
      {"{\"\xC3\x89T\xC3\x89\":5}", "\xC3\xA9t\xC3\xA9", 5},  // ÉTÉ / été
      {"{\"\xE2\x84\xAA\":6}", "k", 6},                        // KELVIN SIGN folds to k
      {R"([1])", "name", -1},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.doc);
    ASSERT_TRUE(doc.ok());
    const Value* m = member(*doc, c.name);
    if (c.want < 0) {
      EXPECT_EQ(m, nullptr) << c.doc;
    } else {
      ASSERT_NE(m, nullptr) << c.doc;
      EXPECT_EQ(m->get<int>(), c.want) << c.doc;
    }
  }
  auto doc = *parse(R"({"ID":1,"Addrs":[],"extra":true})");
  EXPECT_FALSE(checkMembers(doc, {"id", "addrs", "extra"}));
  EXPECT_EQ(checkMembers(doc, {"id", "addrs"}).message(), "json: unknown field \"extra\"");
}

// Each getter returns an empty Error on success and writes the field, matching keys as member
// does, so "S" finds "s". null elements of a string list read as empty strings. A mismatch names
// the JSON kind, the number text for numbers, the key and the target type.
TEST(JsonMembers, TypedReads) {
  auto doc = *parse(R"({"s":"x","i":-3,"u":18446744073709551615,"f":1.5,"b":true,"l":["a",null],"n":null})");
  std::string s = "keep";
  std::int64_t i = 7;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::vector<std::string> l;
  EXPECT_FALSE(getString(doc, "S", s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(getInt64(doc, "i", i));
  EXPECT_EQ(i, -3);
  EXPECT_FALSE(getUint64(doc, "u", u));
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(getDouble(doc, "f", f));
  EXPECT_EQ(f, 1.5);
  EXPECT_FALSE(getBool(doc, "b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(getStringList(doc, "l", l));
  EXPECT_EQ(l, (std::vector<std::string>{"a", ""}));

  // Absent and null members leave the field alone.
  s = "keep";
  EXPECT_FALSE(getString(doc, "missing", s));
  EXPECT_FALSE(getString(doc, "n", s));
  EXPECT_EQ(s, "keep");

  // Every getter in this table runs as the array is built, each on the same i, u, s, b, l and f.
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {getInt64(doc, "s", i), "json: cannot unmarshal string into field s of type int64"},
      {getInt64(doc, "f", i), "json: cannot unmarshal number 1.5 into field f of type int64"},
      {getInt64(doc, "u", i), "json: cannot unmarshal number 18446744073709551615 into field u of type int64"},
      {getUint64(doc, "i", u), "json: cannot unmarshal number -3 into field i of type uint64"},
      {getString(doc, "b", s), "json: cannot unmarshal bool into field b of type string"},
      {getBool(doc, "l", b), "json: cannot unmarshal array into field l of type bool"},
      {getStringList(doc, "s", l), "json: cannot unmarshal string into field s of type []string"},
      {getDouble(doc, "s", f), "json: cannot unmarshal string into field s of type float64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want);
  EXPECT_EQ(i, -3);  // failed reads change nothing
}

}  // namespace
}  // namespace lk::json
