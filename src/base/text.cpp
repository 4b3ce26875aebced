/*
 * Formats text for messages and logs. quote decodes UTF-8 rune by rune and picks an escape for
 * each rune from ICU character categories, while oneLine works byte by byte and escapes only what
 * could end a log line. formatDuration turns a nanosecond count into ns, µs or ms below one second
 * and into h/m/s above it, using appendFrac for the fraction digits. The comparison and trimming
 * helpers work on decoded runes, and equalFold uses ICU simple case folding beyond ASCII.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace lk {

namespace {

// Lowercase digits indexed by nibble; appendHexEscape writes the most significant nibble first.
constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000..U+200A is the run of fixed-width spaces; U+200B is outside it.
      return r >= 0x2000 && r <= 0x200A;
  }
}

void appendHexEscape(std::string& out, char prefix, std::uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Appends the fraction digits of v (prec decimal places), dropping trailing
// zeros, with a leading '.' when any digit remains; v becomes the integer part.
void appendFrac(std::string& out, std::uint64_t& v, int prec) {
  char buf[24];
  int n = 0;
  bool print = false;
  // Trace for 1.5ms (u=1500000, prec 6): the low digits 0,0,0,0,0 are dropped until 5 appears,
  // giving ".5" and leaving u=1. The buffer is large enough because prec is at most 9 here.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    out += '.';
    for (int i = n - 1; i >= 0; --i) out += buf[i];
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = utf8::decode(s);
    // Only width 1 marks an invalid byte; a literal U+FFFD in the input decodes with width 3 and
    // is classified like any other rune.
    if (r == utf8::kRuneError && width == 1) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) appendHexEscape(out, 'x', r, 2);
          else if (r < 0x10000) appendHexEscape(out, 'u', r, 4);
          else appendHexEscape(out, 'U', r, 8);
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negating through unsigned keeps the most negative value exact.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  // The precision moves the sub-unit digits into the fraction: 800000ns with prec 3 leaves u=800
  // and prints "800µs".
  if (u < 1000000000ull) {
    if (u == 0) return "0s";
    const char* unit;
    int prec;
    if (u < 1000ull) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ull) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    appendFrac(frac, u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    // Trace for 3723.5s: the fraction is ".5" and u=3723, so secs is "3.5s"; u=62 gives "2m"; u=1
    // gives "1h2m3.5s". Minutes always appear once hours do, as in "2h0m0s".
    appendFrac(frac, u, 9);
    std::string secs = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      std::string mins = std::to_string(u % 60) + "m";
      u /= 60;
      out = (u > 0 ? std::to_string(u) + "h" : std::string()) + mins + secs;
    } else {
      out = secs;
    }
  }
  return neg ? "-" + out : out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto ra = utf8::decode(a);
    auto rb = utf8::decode(b);
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
    if (ra.r == rb.r) continue;
    // OR 0x20 folds only letters correctly, so the a–z check is needed: '@' (0x40) and '`' (0x60)
    // both become 0x60 but must not match.
    if (ra.r < 0x80 && rb.r < 0x80) {
      char32_t x = ra.r | 0x20, y = rb.r | 0x20;
      if (x == y && x >= 'a' && x <= 'z') continue;
      return false;
    }
    // Reached when either rune is non-ASCII: 'K' and the Kelvin sign U+212A both fold to 'k' and
    // match.
    if (u_foldCase(static_cast<UChar32>(ra.r), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.r), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Runes differ in count when only one side is exhausted, which fails.
  return a.empty() && b.empty();
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto r = utf8::decode(s);
    if (!isSpace(r.r) || (r.r == utf8::kRuneError)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto r = utf8::decode(s.substr(start));
    // When the last rune does not end exactly at the end of s (a stray continuation byte or a cut
    // sequence), only the final byte is treated as invalid, so trimming stops.
    if (start + r.width != s.size()) r = {utf8::kRuneError, 1};
    if (!isSpace(r.r)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

// substr clamps, so a prefix longer than s compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      out += "\\u0085";
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace lk
