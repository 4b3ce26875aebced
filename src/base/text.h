#pragma once
// Text helpers for messages: "%q" quoting and compact durations.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lk {

// Double-quoted with escapes, as the message convention's "%q": printable
// characters as they are, \" \\ \a \b \f \n \r \t \v, other control bytes as
// \xNN, invalid UTF-8 bytes as \xNN, non-printable runes as \uNNNN/\UNNNNNNNN.
std::string quote(std::string_view s);

// Text that cannot start a new line where it is written: control bytes as
// \n \r \t or \xNN, and U+0085, U+2028 and U+2029 as \uNNNN; everything
// else, invalid UTF-8 included, is kept as it is. For outside text in logs.
std::string oneLine(std::string_view s);

// Compact duration text: "0s", "1.5s", "5m12s", "1m2.345s", "2h0m0s", "1.2ms",
// "800µs", "15ns"; negative values get a leading "-".
std::string formatDuration(std::chrono::nanoseconds d);

// fmt-style formatting shortcut.
template <typename... Args>
std::string format(fmt::format_string<Args...> f, Args&&... args) {
  return fmt::format(f, std::forward<Args>(args)...);
}

// ASCII helpers used by the JSON layer and the header/path rules.
std::string asciiLower(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// Full Unicode simple case folding comparison (for JSON member names).
bool equalFold(std::string_view a, std::string_view b);
std::string_view trimSpace(std::string_view s);  // Unicode white space of ASCII + U+0085, U+00A0
bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);

}  // namespace lk
