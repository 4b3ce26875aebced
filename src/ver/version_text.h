#pragma once
// Arithmetic on version texts: the public form "1.0.1" (dot-separated decimal
// parts) and the internal form "2026.11.09-370", whose build number follows the
// last "-".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lk::ver {

// A decimal integer with an optional sign that fits 64 bits; nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view s);

// A public version text: 1 to 16 characters, every "."-separated part a decimal
// integer (an optional sign is accepted).
bool validVersion(std::string_view v);

// The first two parts joined by "." (the whole text when it has fewer).
std::string majorMinor(std::string_view v);

// Pads to three parts with "0" and raises the third by one; further parts are
// dropped and a part that is not a number counts as 0: 1.0 -> 1.0.1, 2 -> 2.0.1.
std::string bumpPatch(std::string_view v);

// True when a comes before b, comparing parts from the left as integers (a
// missing or non-numeric part counts as 0).
bool verLess(std::string_view a, std::string_view b);

// The build number of an internal version: the text after the last "-",
// trimmed of white space, as a decimal integer; 0 when there is none.
std::int64_t Build(std::string_view version);

}  // namespace lk::ver
