/*
 * Byte-level UTF-8 checking, repair and decoding, plus ICU-backed trimming of Unicode white space,
 * grapheme cluster counting and cutting, and root-locale lower-casing. repairUtf8 turns any bytes
 * into well-formed UTF-8. nextCodePoint decodes without validation and reads missing bytes as
 * 0x80, so on malformed input trimSpace sees wrong code points but never reads past the end.
 */
#include "lkdescribe/unicode_text.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace lk::lkdescribe {
namespace {

// Length of the valid sequence starting at s[i], or 0 when it is malformed.
std::size_t validSequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // lo and hi bound the second byte only; they exclude overlong forms (E0, F0), surrogates (ED)
  // and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, so they fall to the malformed branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (i + k >= s.size() || b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Bytes of the maximal subpart of a malformed sequence at s[i] (at least 1).
std::size_t badSubpart(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  // Example: E0 80 takes one byte, since 80 is below E0's lower bound; E1 80 41 takes two,
  // stopping at the non-continuation 41; each subpart becomes one U+FFFD.
  std::size_t k = 1;
  if (i + k < s.size() && b(i + k) >= lo && b(i + k) <= hi) {
    ++k;
    while (k < n && i + k < s.size() && b(i + k) >= 0x80 && b(i + k) <= 0xBF) ++k;
  }
  return k;
}

bool isSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace

std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = validSequence(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += badSubpart(s, i);
    }
  }
  return out;
}

char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  // Bytes past the end read as 0x80, whose low six bits are zero, so a cut-off sequence decodes
  // without reading outside s.
  auto b = [&](std::size_t k) -> char32_t { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x80; };
  char32_t c = b(i);
  if (c < 0x80) { i += 1; return c; }
  if (c < 0xE0) { char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); i += 2; return r; }
  if (c < 0xF0) {
    char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return r;
  }
  char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  i += 4;
  return r;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    // Leading white space is skipped one code point at a time; j advances only in a copy, so start
    // stays at the first non-space.
    if (!isSpace(nextCodePoint(s, j))) break;
    start = j;
  }
  std::size_t end = start;
  std::size_t i = start;
  while (i < s.size()) {
    char32_t c = nextCodePoint(s, i);
    // end moves past each non-space code point, so trailing white space is dropped; all-space
    // input gives an empty view at start.
    if (!isSpace(c)) end = i;
  }
  return s.substr(start, end - start);
}

namespace {

// Byte offset after the first n grapheme clusters of s.
std::size_t graphemeBoundary(std::string_view s, std::size_t n, std::size_t* counted) {
  *counted = 0;
  if (s.empty() || n == 0) return 0;
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &st);
  if (U_FAILURE(st) || !it) {
    if (ut) utext_close(ut);
    return s.size();  // cannot segment: treat as whole
  }
  it->setText(ut, st);
  std::size_t end = 0;
  // The walk stops early at DONE when s has fewer than n clusters; counted then tells how many
  // there were.
  while (*counted < n) {
    int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) break;
    end = static_cast<std::size_t>(next);
    ++*counted;
  }
  utext_close(ut);
  return end;
}

}  // namespace

std::string_view firstGraphemes(std::string_view s, std::size_t n) {
  std::size_t counted;
  return s.substr(0, graphemeBoundary(s, n, &counted));
}

std::size_t graphemeCount(std::string_view s, std::size_t cap) {
  std::size_t counted;
  graphemeBoundary(s, cap, &counted);
  return counted;
}

std::string lowerCase(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace lk::lkdescribe
