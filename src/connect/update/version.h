#pragma once
// Version rules of the update lists: which versions take part in updates, and
// their order.
#include <string_view>

namespace lk::connect {

// A release version: four digits, ".", two digits, ".", two digits, "-" and one
// or more digits ("2026.11.09-370"). Only an app whose own version has this
// form checks for updates or offers them.
bool releasePattern(std::string_view v);

// Orders two versions: each is cut at its last "-" into a line and a build
// (0 when there is no "-" or the rest is not a number). The same line orders by
// build; different lines by the byte order of the lines, so they are never
// equal. Negative, zero or positive, as a compares to b.
int verCmp(std::string_view a, std::string_view b);

}  // namespace lk::connect
