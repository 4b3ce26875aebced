/*
 * Checks the release form of a version and orders versions by cutting each at its last dash into a
 * line and a numeric build. The same line compares by build; different lines compare by the byte
 * order of the lines.
 */
#include "connect/update/version.h"

#include <cstdint>

#include "ver/version_text.h"

namespace lk::connect {
namespace {

bool digits(std::string_view s, std::size_t n) {
  if (n != std::string_view::npos && s.size() != n) return false;
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

struct Cut {
  std::string_view line;
  std::int64_t build = 0;
};

Cut cut(std::string_view v) {
  std::size_t dash = v.rfind('-');
  if (dash == std::string_view::npos) return {v, 0};
  // rfind leaves earlier dashes in the line, so "a-b-7" gives line "a-b" and build 7. A build that
  // does not parse counts as 0.
  return {v.substr(0, dash), ver::parseDecimal(v.substr(dash + 1)).value_or(0)};
}

}  // namespace

bool releasePattern(std::string_view v) {
  return v.size() >= 12 && digits(v.substr(0, 4), 4) && v[4] == '.' && digits(v.substr(5, 2), 2) &&
         v[7] == '.' && digits(v.substr(8, 2), 2) && v[10] == '-' &&
         digits(v.substr(11), std::string_view::npos);
}

int verCmp(std::string_view a, std::string_view b) {
  Cut ca = cut(a), cb = cut(b);
  if (ca.line == cb.line) return ca.build < cb.build ? -1 : ca.build > cb.build ? 1 : 0;
  return ca.line < cb.line ? -1 : 1;
}

}  // namespace lk::connect
