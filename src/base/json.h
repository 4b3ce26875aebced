#pragma once
// The JSON rules every subsystem shares (the describer program has its own):
//  - reading: nlohmann-json parses; member names match a field exactly or,
//    failing that, without regard to letter case; members with other names are
//    ignored unless the format refuses them (checkMembers);
//  - streams: only the first JSON value is read, under a byte cap, and the
//    reader stops at the end of that value without waiting for more input;
//  - writing: compact or indented, record members in the order the caller adds
//    them (ordered objects), maps sorted by name (sortedObject), and
//    '<' '>' '&' U+2028 U+2029 written as \u003c \u003e \u0026 \u2028 \u2029.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace lk::json {

using Value = nlohmann::ordered_json;  // objects keep insertion order

// Parses one complete document; anything but white space after it is an error.
// Nesting deeper than 512 levels is refused.
Result<Value> parse(std::string_view text);

// Parses one complete document by the same rules as parse(), handing its
// parts to `sax` as they are read instead of building a document: for large
// inputs whose values are used as they come. A handler that returns false
// ends the parse with an error.
using Sax = nlohmann::json_sax<Value>;
Error parseSax(std::string_view text, Sax& sax);

// Parses the first value of text and ignores what follows it. `used` receives
// the number of bytes up to the end of that value. An empty or all-white-space
// input fails with errEndOfInput().
Result<Value> parseFirst(std::string_view text, std::size_t* used = nullptr);
const Error& errEndOfInput();  // "unexpected end of JSON input"

// Incremental scanner that tells where the first JSON value ends.
class ValueScanner {
 public:
  enum class Status { NeedMore, Complete, Invalid };
  // Feeds one byte. Complete is reported on the byte that closes the value
  // (closing bracket or quote, last letter of a literal); a top-level number
  // completes on the first byte after it (that byte is not part of the value:
  // completedBefore() is then true). Leading white space is skipped. After
  // Complete or Invalid, further bytes change nothing until reset().
  Status feed(char c);
  bool completedBefore() const { return completedBefore_; }
  // Call at end of input: Complete when a top-level number is pending.
  Status finish();
  void reset();
  // True once the first byte of the value has been seen.
  bool started() const { return started_; }
  // Why the input is Invalid: "invalid character 'x' looking for beginning of
  // value", "unexpected end of JSON input", "exceeded max depth", ...
  const std::string& error() const { return err_; }

  static constexpr std::size_t kMaxDepth = 512;

 private:
  Status beginValue(char c);
  Status endValue();
  Status endNumber(char c);
  Status afterValue(char c);
  Status fail(char c, const char* context);

  int state_ = 0;
  std::vector<char> stack_;
  bool completedBefore_ = false;
  bool started_ = false;
  const char* literal_ = nullptr;      // the literal being read ("true", ...)
  std::size_t literalPos_ = 0;         // letters of it seen
  std::string err_;
};

// Reads the first JSON value from a byte source under a byte cap.
// `read` fills up to n bytes and returns how many it read (0 = end of input) or
// an error (deadline, reset). Bytes read past the value are returned in
// `leftover` when it is not null. More than `maxBytes` before the value ends:
// "json value exceeds N bytes".
using ReadFn = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
Result<Value> readFirstValue(const ReadFn& read, std::size_t maxBytes, std::string* leftover = nullptr);

// Member lookup with the matching rule: members apply in document order, each to
// the field it matches exactly or case-insensitively, so the last matching
// member wins (as a decoder that fills fields would do). Null when absent or
// when obj is not an object.
const Value* member(const Value& obj, std::string_view name);

// Fails with `json: unknown field "NAME"` for the first member of obj that
// matches none of the names (exactly or case-insensitively).
Error checkMembers(const Value& obj, std::initializer_list<std::string_view> names);

// Typed reads of a member. Absent or null members leave `out` unchanged and
// succeed; a member of another type fails with
// "json: cannot unmarshal TYPE into field NAME of type WANT".
Error getString(const Value& obj, std::string_view name, std::string& out);
Error getInt64(const Value& obj, std::string_view name, std::int64_t& out);
Error getUint64(const Value& obj, std::string_view name, std::uint64_t& out);
Error getDouble(const Value& obj, std::string_view name, double& out);
Error getBool(const Value& obj, std::string_view name, bool& out);
Error getStringList(const Value& obj, std::string_view name, std::vector<std::string>& out);
// The type word used in those messages: "string", "number", "bool", "array", "object", "null".
std::string_view typeName(const Value& v);

struct EncodeOptions {
  int indent = -1;           // -1: compact; else spaces per level ("peers.json" uses 2)
  std::string prefix{};      // prepended to every line after the first (indented form)
  bool escapeHTML = true;    // '<' '>' '&' as \u003c \u003e \u0026
};
// Encodes v. Strings: invalid UTF-8 bytes become U+FFFD; control characters as
// \n \r \t or \u00XX; U+2028/U+2029 always escaped. Numbers: integers as
// integers; floats in the shortest form that reads back (exponent form only
// below 1e-6 or from 1e21). Empty arrays and objects as [] and {} in every
// layout. No trailing line feed.
std::string encode(const Value& v, const EncodeOptions& opt = {});
// Encodes one string as a JSON string literal with the escapes above.
std::string quoteString(std::string_view s, bool escapeHTML = true);

// An object whose members are sorted by name (byte order), for map-typed values.
Value sortedObject(const std::map<std::string, Value>& m);

}  // namespace lk::json
