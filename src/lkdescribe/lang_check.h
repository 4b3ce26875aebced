#pragma once
// Whether a generated caption is in the requested language (by the script of
// its characters), the retry reminder, and the reply's search-tag line.
#include <string>
#include <string_view>
#include <vector>

namespace lk::lkdescribe {

bool langOK(std::string_view text, std::string_view lang);
std::string_view langNudge(std::string_view lang);

// Unique search words from keywords (split at the separator characters),
// classifier labels (without "document") and the first 10 recognised lines
// (each cut to 40 characters), joined by single blanks.
std::string tagLine(const std::vector<std::string>& keywords, const std::vector<std::string>& labels,
                    const std::vector<std::string>& lines);

}  // namespace lk::lkdescribe
