#pragma once
// The rules of linking and of the backed-up folders that stand on their
// own; the page's part is BackupPage (api.h).
#include <chrono>
#include <string>

namespace lk::connect {

inline constexpr auto kClaimEvery = std::chrono::seconds(2);
inline constexpr auto kClaimFor = std::chrono::seconds(600);

// The confirmation address: base "/#pc=" token "&pn=" the escaped name.
std::string linkURL(const std::string& base, const std::string& token, const std::string& computer);

// The lexically cleaned path (separators, "." and ".." resolved).
std::string cleanPath(const std::string& path);
// Whether two cleaned absolute folders are equal or one lies inside the other.
bool foldersOverlap(const std::string& a, const std::string& b);

}  // namespace lk::connect
