#pragma once
// Unicode helpers of the describer: UTF-8 repair, white-space trimming,
// user-perceived characters (grapheme clusters) and full lower-casing.
#include <cstddef>
#include <string>
#include <string_view>

namespace lk::lkdescribe {

// Replaces every malformed UTF-8 sequence with U+FFFD (one per maximal bad
// subpart), so that the result is valid UTF-8.
std::string repairUtf8(std::string_view s);

// Decodes the code point at s[i] (s must be valid UTF-8) and advances i.
char32_t nextCodePoint(std::string_view s, std::size_t& i);

// Removes Unicode white space and line breaks at both ends (U+3000 included).
std::string_view trimSpace(std::string_view s);

// The first n user-perceived characters of s (all of s when it has fewer).
std::string_view firstGraphemes(std::string_view s, std::size_t n);

// Number of user-perceived characters, counting no further than `cap`.
std::size_t graphemeCount(std::string_view s, std::size_t cap);

// Full Unicode lower-casing, independent of the user's locale.
std::string lowerCase(std::string_view s);

}  // namespace lk::lkdescribe
