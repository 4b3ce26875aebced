#pragma once
// Fetching from the update site: one bounded GET, and a verified list.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "connect/update/list.h"

namespace lk::connect {

struct FetchSettings {
  std::string appVersion;  // sent in the User-Agent
  std::string base;        // the update base
  std::string publicKey;   // verifies every list
};

// GETs the address with the headers "User-Agent: LarkspanConnect/<version>" and
// "Cache-Control: no-cache", finishing before the deadline. A transport error
// is returned as it is; a status other than 200 is "HTTP <status>"; the body is
// kept up to `limit` bytes, anything beyond is dropped without error.
Result<std::string> updGet(const FetchSettings& s, MonoTime deadline, const std::string& url, std::size_t limit);

// Fetches the list of prefix "" (stable) or "beta/" and its signature, checks
// the signature ("badSig") and decodes the list ("badList"); a verified list
// is passed to `learn` before it is returned.
Result<std::vector<pkgInfo>> updList(const FetchSettings& s, MonoTime deadline, std::string_view prefix,
                                     const std::function<void(const std::vector<pkgInfo>&)>& learn);

}  // namespace lk::connect
