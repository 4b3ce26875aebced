#pragma once
// Linking this computer to a server's backup, unlinking, and the list of
// backed-up folders.
//
// Linking: the server's own page confirms the computer (opened in the
// browser with a one-time token in the fragment); a poller task asks the
// server every 2 seconds, for up to 10 minutes, whether the key for that
// token is ready, stores it and revokes an older one.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace lk::connect {

inline constexpr auto kClaimEvery = std::chrono::seconds(2);
inline constexpr auto kClaimFor = std::chrono::seconds(600);

// The confirmation address: base "/#pc=" token "&pn=" the escaped name.
std::string linkURL(const std::string& base, const std::string& token, const std::string& computer);

// Starts linking; returns once the browser was asked to open the page.
// "noServer", or srvBase's error ("offline").
Error bkLink(const std::string& id);
// Unlinks: stops a running upload, revokes the key (best effort), removes
// the settings. Does nothing for a server that was never linked.
void bkOff(const std::string& id);

// Applies change to the folder list of a linked server (saving the list);
// "notLinked" without a key. change's error is returned and keeps the list.
Error bkSetFolders(const std::string& id, const std::function<Error(std::vector<std::string>&)>& change);
// "noFolder" (not an absolute path of an existing folder), "notLinked",
// "overlap" (equal to, inside or around a listed folder).
Error bkAddFolder(const std::string& id, const std::string& path);

// The lexically cleaned path (separators, "." and ".." resolved).
std::string cleanPath(const std::string& path);
// Whether two cleaned absolute folders are equal or one lies inside the other.
bool foldersOverlap(const std::string& a, const std::string& b);

// The existing Desktop, Documents and Pictures folders of the user, as
// [{"path","key"}] in that order.
json::Value bkSuggest();

}  // namespace lk::connect
