/*
 * Splits version texts into their dot-separated parts, then validates, compares, trims or bumps
 * them. parseDecimal is the number parser throughout. validVersion and Build use it strictly.
 * bumpPatch and verLess go through partValue, which turns any failure into 0.
 */
#include "ver/version_text.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <vector>

#include "base/text.h"

namespace lk::ver {

namespace {

// Always yields at least one part. "" gives one empty part, "1..2" gives "1", "" and "2", and a
// trailing dot adds an empty last part.
std::vector<std::string_view> splitDots(std::string_view v) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = v.find('.');
    parts.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

std::int64_t partValue(std::string_view part) { return parseDecimal(part).value_or(0); }

}  // namespace

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign such as "-" is rejected, as is the empty text.
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    // Only digits remain after this check, so from_chars cannot stop early on spaces or a second
    // sign.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude unsigned so that the most negative value fits too.
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t maxPos = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (mag > maxPos + 1) return std::nullopt;
    // "-9223372036854775808" has magnitude 2^63, one past INT64_MAX. Negating it as int64 would
    // overflow, so INT64_MIN is returned directly.
    return mag == maxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  }
  if (mag > maxPos) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

bool validVersion(std::string_view v) {
  if (v.empty() || v.size() > 16) return false;
  for (std::string_view part : splitDots(v)) {
    // An empty part, from "1..0" or "1.", fails because parseDecimal rejects "".
    if (!parseDecimal(part)) return false;
  }
  return true;
}

std::string majorMinor(std::string_view v) {
  std::size_t first = v.find('.');
  if (first == std::string_view::npos) return std::string(v);
  std::size_t second = v.find('.', first + 1);
  // With no second dot, substr takes the whole text: "1.0" stays "1.0" and "1.2.3" becomes "1.2".
  return std::string(v.substr(0, second));
}

std::string bumpPatch(std::string_view v) {
  std::vector<std::string_view> parts = splitDots(v);
  std::string out;
  // parts[0] always exists because splitDots never returns an empty list.
  out.append(parts[0]).append(".");
  out.append(parts.size() > 1 ? parts[1] : "0").append(".");
  std::int64_t patch = parts.size() > 2 ? partValue(parts[2]) : 0;
  // A patch part at the top of the range stays there rather than wrapping.
  if (patch < INT64_MAX) patch++;
  out.append(std::to_string(patch));
  return out;
}

bool verLess(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = splitDots(a), pb = splitDots(b);
  // Padding the shorter side with 0 makes "1.0" and "1" equal, so neither is less than the other.
  std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; i++) {
    std::int64_t x = i < pa.size() ? partValue(pa[i]) : 0;
    std::int64_t y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::int64_t Build(std::string_view version) {
  std::size_t dash = version.rfind('-');
  if (dash == std::string_view::npos) return 0;
  // rfind takes the last dash, so "2026.11.09-370" gives "370". A text that is not a number after
  // trimming gives 0.
  return parseDecimal(trimSpace(version.substr(dash + 1))).value_or(0);
}

}  // namespace lk::ver
