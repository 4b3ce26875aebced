#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"

namespace lk::json {

namespace {

enum State {
  kBeginTop,
  kBeginValue,
  kBeginValueOrEmpty,
  kBeginStringOrEmpty,
  kBeginString,
  kEndValue,
  kInString,
  kEsc,
  kU1,
  kU2,
  kU3,
  kU4,
  kNeg,
  kZero,
  kDigits,
  kDot,
  kDotDigits,
  kE,
  kESign,
  kEDigits,
  kLiteral,
  kDone,
  kError,
};

// Stack entries mark an object waiting for a key ('k') or for its value ('v'), or an array ('a').
// An object entry flips between 'k' and 'v' on ':' and ','.
constexpr char kParseKey = 'k', kParseValue = 'v', kParseArray = 'a';

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte as the error texts show it: 'x', '\'', '"', '\n', '\x01'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string r;
  utf8::append(r, static_cast<unsigned char>(c));
  std::string q = quote(r);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

// A single static instance, so callers can recognise end-of-input failures with Error::Is. finish
// copies only its text.
const Error& errEndOfInput() {
  static const Error e = Error::Marker("unexpected end of JSON input");
  return e;
}

// ---- scanner ----

void ValueScanner::reset() { *this = ValueScanner(); }

// Once in kError, feed keeps returning Invalid and err_ keeps this first message.
ValueScanner::Status ValueScanner::fail(char c, const char* context) {
  state_ = kError;
  err_ = "invalid character " + quoteChar(c) + " " + context;
  return Status::Invalid;
}

ValueScanner::Status ValueScanner::beginValue(char c) {
  started_ = true;
  switch (c) {
    case '{':
    case '[':
      // The check runs before the push, so at most kMaxDepth containers are open at once.
      if (stack_.size() >= kMaxDepth) {
        state_ = kError;
        err_ = "exceeded max depth";
        return Status::Invalid;
      }
      stack_.push_back(c == '{' ? kParseKey : kParseArray);
      state_ = c == '{' ? kBeginStringOrEmpty : kBeginValueOrEmpty;
      return Status::NeedMore;
    case '"':
      state_ = kInString;
      return Status::NeedMore;
    case '-':
      state_ = kNeg;
      return Status::NeedMore;
    case '0':
      state_ = kZero;
      return Status::NeedMore;
    case 't':
    case 'f':
    case 'n':
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // The first letter is already matched, so comparison resumes at position 1.
      literalPos_ = 1;
      state_ = kLiteral;
      return Status::NeedMore;
    default:
      if (c >= '1' && c <= '9') {
        state_ = kDigits;
        return Status::NeedMore;
      }
      return fail(c, "looking for beginning of value");
  }
}

// A value just ended on the current byte.
ValueScanner::Status ValueScanner::endValue() {
  // With no container open, the top-level value ended on this very byte, such as a closing quote
  // or bracket.
  if (stack_.empty()) {
    state_ = kDone;
    return Status::Complete;
  }
  state_ = kEndValue;
  return Status::NeedMore;
}

// A number ended on the byte before c.
ValueScanner::Status ValueScanner::endNumber(char c) {
  // A number is known to end only at the first byte that cannot extend it. completedBefore_ tells
  // callers that this byte is not part of the value. Inside a container the byte is handled as the
  // one after a value, like the ',' in "[1,2]".
  if (stack_.empty()) {
    state_ = kDone;
    completedBefore_ = true;
    return Status::Complete;
  }
  state_ = kEndValue;
  return afterValue(c);
}

ValueScanner::Status ValueScanner::afterValue(char c) {
  if (isSpace(c)) return Status::NeedMore;
  switch (stack_.back()) {
    case kParseKey:
      if (c == ':') {
        stack_.back() = kParseValue;
        state_ = kBeginValue;
        return Status::NeedMore;
      }
      return fail(c, "after object key");
    case kParseValue:
      // After ',' an object needs another key string, so {"a":1,} is refused. Arrays go back to
      // kBeginValue, which refuses a trailing ']' the same way.
      if (c == ',') {
        stack_.back() = kParseKey;
        state_ = kBeginString;
        return Status::NeedMore;
      }
      if (c == '}') {
        stack_.pop_back();
        return endValue();
      }
      return fail(c, "after object key:value pair");
    default:
      if (c == ',') {
        state_ = kBeginValue;
        return Status::NeedMore;
      }
      if (c == ']') {
        stack_.pop_back();
        return endValue();
      }
      return fail(c, "after array element");
  }
}

ValueScanner::Status ValueScanner::feed(char c) {
  switch (state_) {
    // A finished or failed scanner ignores further bytes until reset.
    case kDone:
      return Status::Complete;
    case kError:
      return Status::Invalid;
    case kBeginTop:
    case kBeginValue:
      if (isSpace(c)) return Status::NeedMore;
      return beginValue(c);
    case kBeginValueOrEmpty:
      if (isSpace(c)) return Status::NeedMore;
      if (c == ']') {
        stack_.pop_back();
        return endValue();
      }
      return beginValue(c);
    case kBeginStringOrEmpty:
      if (isSpace(c)) return Status::NeedMore;
      if (c == '}') {
        stack_.pop_back();
        return endValue();
      }
      [[fallthrough]];
    case kBeginString:
      if (isSpace(c)) return Status::NeedMore;
      if (c == '"') {
        state_ = kInString;
        return Status::NeedMore;
      }
      return fail(c, "looking for beginning of object key string");
    case kEndValue:
      return afterValue(c);
    case kInString:
      // Bytes below 0x20 are refused in strings. Bytes of 0x80 and above pass unchecked here;
      // needsRepair and repair deal with them.
      if (c == '"') return endValue();
      if (c == '\\') state_ = kEsc;
      else if (static_cast<unsigned char>(c) < 0x20) return fail(c, "in string literal");
      return Status::NeedMore;
    case kEsc:
      if (c == 'u') {
        state_ = kU1;
        return Status::NeedMore;
      }
      // strchr also matches its terminating NUL, so a zero byte is excluded separately.
      if (std::strchr("bfnrt\\/\"", c) && c != '\0') {
        state_ = kInString;
        return Status::NeedMore;
      }
      return fail(c, "in string escape code");
    case kU1:
    case kU2:
    case kU3:
    case kU4:
      if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
      state_ = state_ == kU4 ? kInString : state_ + 1;
      return Status::NeedMore;
    case kNeg:
      if (c == '0') state_ = kZero;
      else if (c >= '1' && c <= '9') state_ = kDigits;
      else return fail(c, "in numeric literal");
      return Status::NeedMore;
    case kDigits:
      if (isDigit(c)) return Status::NeedMore;
      [[fallthrough]];
    // After a leading 0 only '.', an exponent or the end may follow. In "01" the number ends
    // before '1', which callers then refuse as data after the value.
    case kZero:
      if (c == '.') state_ = kDot;
      else if (c == 'e' || c == 'E') state_ = kE;
      else return endNumber(c);
      return Status::NeedMore;
    case kDot:
      if (!isDigit(c)) return fail(c, "after decimal point in numeric literal");
      state_ = kDotDigits;
      return Status::NeedMore;
    case kDotDigits:
      if (isDigit(c)) return Status::NeedMore;
      if (c == 'e' || c == 'E') {
        state_ = kE;
        return Status::NeedMore;
      }
      return endNumber(c);
    case kE:
      if (c == '+' || c == '-') {
        state_ = kESign;
        return Status::NeedMore;
      }
      [[fallthrough]];
    case kESign:
      if (!isDigit(c)) return fail(c, "in exponent of numeric literal");
      state_ = kEDigits;
      return Status::NeedMore;
    case kEDigits:
      if (isDigit(c)) return Status::NeedMore;
      return endNumber(c);
    case kLiteral:
      if (c != literal_[literalPos_]) {
        std::string ctx = std::string("in literal ") + literal_ + " (expecting " + quoteChar(literal_[literalPos_]) + ")";
        return fail(c, ctx.c_str());
      }
      if (literal_[++literalPos_] == '\0') return endValue();
      return Status::NeedMore;
    default:
      return Status::Invalid;
  }
}

ValueScanner::Status ValueScanner::finish() {
  if (state_ == kDone) return Status::Complete;
  if (state_ == kError) return Status::Invalid;
  // At end of input a top-level number has no following byte, so finish completes it. "12" is
  // complete here, while "[1" or "1." is an end-of-input error.
  if (stack_.empty() && (state_ == kZero || state_ == kDigits || state_ == kDotDigits || state_ == kEDigits)) {
    state_ = kDone;
    return Status::Complete;
  }
  state_ = kError;
  err_ = errEndOfInput().message();
  return Status::Invalid;
}

// ---- parsing ----

namespace {

// nlohmann refuses invalid UTF-8 and unpaired surrogate escapes inside
// strings; the rule here is to read each as U+FFFD. The text has already been
// checked by the scanner, so bytes >= 0x80 and backslashes only occur inside
// strings. Returns false when nothing needs changing.
bool needsRepair(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c == '\\' && i + 1 < t.size() && t[i + 1] == 'u') return true;
    if (c >= 0x80) {
      auto r = utf8::decode(t.substr(i));
      if (r.r == utf8::kRuneError && r.width == 1) return true;
      i += r.width - 1;
    }
  }
  return false;
}

// Only reached on four bytes the scanner has already checked as hex.
unsigned hex4(std::string_view s) {
  unsigned v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else v |= static_cast<unsigned>(c - 'A' + 10);
  }
  return v;
}

std::string repair(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 16);
  for (std::size_t i = 0; i < t.size();) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c == '\\') {
      if (i + 5 < t.size() + 0 && t[i + 1] == 'u') {
        unsigned v = hex4(t.substr(i + 2));
        if (v >= 0xD800 && v <= 0xDBFF) {
          if (i + 11 < t.size() + 0 && t[i + 6] == '\\' && t[i + 7] == 'u') {
            unsigned lo = hex4(t.substr(i + 8));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              out.append(t.substr(i, 12));
              i += 12;
              continue;
            }
          }
          out += "\\ufffd";
          i += 6;
          continue;
        }
        if (v >= 0xDC00 && v <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
          continue;
        }
        out.append(t.substr(i, 6));
        i += 6;
        continue;
      }
      out.append(t.substr(i, 2));
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto r = utf8::decode(t.substr(i));
    // Invalid bytes are replaced one at a time, and valid characters are copied whole.
    if (r.r == utf8::kRuneError && r.width == 1) out += "\xEF\xBF\xBD";
    else out.append(t.substr(i, r.width));
    i += r.width;
  }
  return out;
}

// Builds the value from text that the scanner accepted as one whole value.
Result<Value> build(std::string_view text) {
  try {
    if (needsRepair(text)) return Value::parse(repair(text));
    return Value::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Only numbers out of range get here: the scanner checked the syntax.
    return Error::New(std::string("json: ") + e.what());
  }
}

// The span of text that holds its one whole value, checked by the scanner;
// anything but white space after it is an error.
Result<std::string_view> wholeValue(std::string_view text) {
  ValueScanner sc;
  std::size_t i = 0, end = 0;
  ValueScanner::Status st = ValueScanner::Status::NeedMore;
  for (; i < text.size(); ++i) {
    st = sc.feed(text[i]);
    if (st != ValueScanner::Status::NeedMore) break;
  }
  if (st == ValueScanner::Status::Invalid) return Error::New(sc.error());
  if (st == ValueScanner::Status::Complete) {
    // Completion signalled on a number's following byte puts the end at i, not after it. Example:
    // "12 x" gives end 2, then fails on 'x'.
    end = sc.completedBefore() ? i : i + 1;
  } else {
    // Input ran out before completion; only a top-level number can still complete, and it then
    // spans the whole text.
    if (sc.finish() != ValueScanner::Status::Complete) return errEndOfInput();
    end = text.size();
  }
  for (std::size_t k = end; k < text.size(); ++k) {
    if (!isSpace(text[k])) return Error::New("invalid character " + quoteChar(text[k]) + " after top-level value");
  }
  return text.substr(0, end);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  auto whole = wholeValue(text);
  if (!whole) return whole.error();
  return build(*whole);
}

Error parseSax(std::string_view text, Sax& sax) {
  auto whole = wholeValue(text);
  if (!whole) return whole.error();
  try {
    // sax_parse returns false when a Sax callback stops the parse, which is reported as a refusal.
    const bool ok = needsRepair(*whole) ? Value::sax_parse(repair(*whole), &sax) : Value::sax_parse(*whole, &sax);
    if (!ok) return Error::New("json: value refused");
  } catch (const nlohmann::json::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
  return {};
}

// Unlike parse, text after the first value is left to the caller, and *used gets the value's
// length. Example: "1 2" yields 1 with used 1, since the space ended the number.
Result<Value> parseFirst(std::string_view text, std::size_t* used) {
  ValueScanner sc;
  std::size_t end = text.size();
  ValueScanner::Status st = ValueScanner::Status::NeedMore;
  for (std::size_t i = 0; i < text.size(); ++i) {
    st = sc.feed(text[i]);
    if (st == ValueScanner::Status::Complete) {
      end = sc.completedBefore() ? i : i + 1;
      break;
    }
    if (st == ValueScanner::Status::Invalid) return Error::New(sc.error());
  }
  if (st != ValueScanner::Status::Complete && sc.finish() != ValueScanner::Status::Complete) return errEndOfInput();
  if (used) *used = end;
  return build(text.substr(0, end));
}

// Pulls chunks through read until the scanner completes a value. Bytes read past its end go to
// leftover, so the caller can continue with the next value.
Result<Value> readFirstValue(const ReadFn& read, std::size_t maxBytes, std::string* leftover) {
  ValueScanner sc;
  std::string buf;
  char chunk[4096];
  std::size_t end = 0;
  bool complete = false;
  while (!complete) {
    // One byte past the cap is enough to end a number that fills it.
    std::size_t room = maxBytes + 1 - buf.size();
    std::size_t want = room < sizeof chunk ? room : sizeof chunk;
    if (want == 0) return Error::New("json value exceeds " + std::to_string(maxBytes) + " bytes");
    auto got = read(chunk, want);
    if (!got.ok()) return got.error();
    // A reader reporting more than was asked is clamped to the chunk size.
    std::size_t n = *got < want ? *got : want;
    if (n == 0) {
      if (sc.finish() != ValueScanner::Status::Complete) return errEndOfInput();
      end = buf.size();
      break;
    }
    std::size_t start = buf.size();
    buf.append(chunk, n);
    for (std::size_t i = start; i < buf.size(); ++i) {
      auto st = sc.feed(buf[i]);
      if (st == ValueScanner::Status::Invalid) return Error::New(sc.error());
      if (st == ValueScanner::Status::Complete) {
        end = sc.completedBefore() ? i : i + 1;
        complete = true;
        break;
      }
    }
    // Still incomplete with more than maxBytes buffered means the value itself is too long.
    if (!complete && buf.size() > maxBytes)
      return Error::New("json value exceeds " + std::to_string(maxBytes) + " bytes");
  }
  // A value completed by the extra byte is still refused: with a cap of 2, "[1]" completes at byte
  // 3.
  if (end > maxBytes) return Error::New("json value exceeds " + std::to_string(maxBytes) + " bytes");
  if (leftover) leftover->assign(buf, end, std::string::npos);
  return build(std::string_view(buf).substr(0, end));
}

// ---- member access ----

const Value* member(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // Each key that equals name, or that equalFold accepts, replaces found. Of several matching
  // keys, the one iterated last wins; non-objects yield null.
  const Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    if (key == name || equalFold(key, name)) found = &it.value();
  }
  return found;
}

Error checkMembers(const Value& obj, std::initializer_list<std::string_view> names) {
  // A non-object passes. The first unknown key in iteration order is reported.
  if (!obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (auto n : names) {
      if (it.key() == n || equalFold(it.key(), n)) {
        known = true;
        break;
      }
    }
    if (!known) return Error::New("json: unknown field " + quote(it.key()));
  }
  return {};
}

std::string_view typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::array:
    // Binary values are reported as arrays.
    case Value::value_t::binary: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

namespace {

Error typeError(const Value& v, std::string_view name, std::string_view want) {
  std::string what(typeName(v));
  // Numbers show their encoded text, as in "number -1" when -1 is read into a uint64.
  if (v.is_number()) what += " " + encode(v);
  return Error::New(format("json: cannot unmarshal {} into field {} of type {}", what, name, want));
}

}  // namespace

Error getString(const Value& obj, std::string_view name, std::string& out) {
  const Value* v = member(obj, name);
  // A missing or null member leaves out untouched and is not an error; every getter here does the
  // same.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError(*v, name, "string");
  out = v->get<std::string>();
  return {};
}

Error getInt64(const Value& obj, std::string_view name, std::int64_t& out) {
  const Value* v = member(obj, name);
  if (!v || v->is_null()) return {};
  // Non-negative integers may be stored as unsigned; those above the int64 maximum are refused,
  // not wrapped.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return typeError(*v, name, "int64");
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (!v->is_number_integer()) return typeError(*v, name, "int64");
  out = v->get<std::int64_t>();
  return {};
}

Error getUint64(const Value& obj, std::string_view name, std::uint64_t& out) {
  const Value* v = member(obj, name);
  if (!v || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return {};
  }
  // Negative integers are refused, and so are floats such as 1.0, since is_number_integer is false
  // for them.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    return {};
  }
  return typeError(*v, name, "uint64");
}

Error getDouble(const Value& obj, std::string_view name, double& out) {
  const Value* v = member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return typeError(*v, name, "float64");
  out = v->get<double>();
  return {};
}

Error getBool(const Value& obj, std::string_view name, bool& out) {
  const Value* v = member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return typeError(*v, name, "bool");
  out = v->get<bool>();
  return {};
}

Error getStringList(const Value& obj, std::string_view name, std::vector<std::string>& out) {
  const Value* v = member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return typeError(*v, name, "[]string");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    // Null elements become empty strings. out is replaced only after every element has passed.
    if (e.is_null()) list.emplace_back();
    else if (e.is_string()) list.push_back(e.get<std::string>());
    else return typeError(e, name, "string");
  }
  out = std::move(list);
  return {};
}

// ---- encoding ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Printable ASCII is copied as is, except quote, backslash and, with escapeHTML, '<', '>'
      // and '&'.
      if (c >= 0x20 && c != '"' && c != '\\' && !(escapeHTML && (c == '<' || c == '>' || c == '&'))) {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
      }
      ++i;
      continue;
    }
    auto r = utf8::decode(s.substr(i));
    if (r.r == utf8::kRuneError && r.width == 1) {
      out += "\\ufffd";
    } else if (r.r == 0x2028 || r.r == 0x2029) {
      out += r.r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out += '"';
}

void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no text for these
    return;
  }
  double a = std::fabs(f);
  // Exponent form is used only for magnitudes below 1e-6 or at least 1e21. Zero stays fixed, so it
  // prints as "0".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 0.1 gives "0.1".
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t n = t.size();
  // "1e-07" -> "1e-7"
  if (exp && n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
    out.append(t.substr(0, n - 2));
    out += t[n - 1];
    return;
  }
  out.append(t);
}

// opt is held by reference and must outlive the Writer; the whole output accumulates in out.
struct Writer {
  const EncodeOptions& opt;
  std::string out;

  // Each line starts with opt.prefix, followed by depth times indent spaces.
  void newline(int depth) {
    out += '\n';
    out += opt.prefix;
    out.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(opt.indent), ' ');
  }

  void write(const Value& v, int depth) {
    // A negative indent means compact output, with no line breaks and no space after ':'. An
    // indent of 0 still breaks lines.
    bool indented = opt.indent >= 0;
    switch (v.type()) {
      case Value::value_t::object: {
        // Empty containers are written as {} or [] even when indenting.
        if (v.empty()) {
          out += "{}";
          return;
        }
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ',';
          first = false;
          if (indented) newline(depth + 1);
          appendString(out, it.key(), opt.escapeHTML);
          out += indented ? ": " : ":";
          write(it.value(), depth + 1);
        }
        if (indented) newline(depth);
        out += '}';
        return;
      }
      case Value::value_t::array: {
        if (v.empty()) {
          out += "[]";
          return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out += ',';
          first = false;
          if (indented) newline(depth + 1);
          write(e, depth + 1);
        }
        if (indented) newline(depth);
        out += ']';
        return;
      }
      case Value::value_t::string:
        appendString(out, v.get_ref<const std::string&>(), opt.escapeHTML);
        return;
      case Value::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Value::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
      case Value::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
      case Value::value_t::number_float:
        appendFloat(out, v.get<double>());
        return;
      default:
        out += "null";
        return;
    }
  }
};

}  // namespace

std::string encode(const Value& v, const EncodeOptions& opt) {
  Writer w{opt, {}};
  w.write(v, 0);
  return std::move(w.out);
}

std::string quoteString(std::string_view s, bool escapeHTML) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s, escapeHTML);
  return out;
}

Value sortedObject(const std::map<std::string, Value>& m) {
  Value obj = Value::object();
  // Keys are inserted in the map's sorted order.
  for (const auto& [k, v] : m) obj[k] = v;
  return obj;
}

}  // namespace lk::json
