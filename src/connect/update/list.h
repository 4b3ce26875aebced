#pragma once
// The signed release lists of the update site: their addresses, the Ed25519
// signature over the exact bytes of a list, and the entries.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lk::connect {

struct releaseRow {
  std::int64_t b = 0;
  std::string v;
};

struct pkgInfo {
  std::string Version;
  std::string Platform;  // this build's platform, "release:stable", "release:beta", or ignored
  std::string URL;       // a ZIP package below the base plus "/apps/"
  std::string Sha256;    // 64 lower-case hexadecimal digits
  std::int64_t Size = 0;
  std::vector<releaseRow> Releases;
};

inline constexpr std::size_t kListLimit = 1048576;
inline constexpr std::size_t kSigLimit = 4096;

// The update base: `env` (the value of LARKSPAN_UPDATE_BASE) with every
// trailing "/" removed, or `builtIn` when that leaves nothing.
std::string updBase(std::string_view env, std::string_view builtIn);
// The list's address for prefix "" (stable) or "beta/"; the signature is the
// same address plus ".sig".
std::string listURL(std::string_view base, std::string_view prefix);

// Verifies the signature file (padded standard Base64 of a 64-byte signature,
// blanks and line ends around it ignored) as a plain Ed25519 signature of the
// list bytes under the public key (standard Base64 of 32 bytes). Any failure is
// the error "badSig".
Error verifyListSig(std::string_view list, std::string_view sigFile, std::string_view publicKeyB64);

// Decodes a list: a JSON array of entries; anything else is "badList".
Result<std::vector<pkgInfo>> decodeList(std::string_view list);

}  // namespace lk::connect
