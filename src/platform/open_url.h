#pragma once
// Opens an address with the desktop's default handler (xdg-open).
#include <string>

#include "base/error.h"

namespace lk::platform {

// Starts xdg-open with the address as its only argument (argument vector, no
// shell, close-on-exec descriptors) and does not wait for it. Only http,
// https and lkconnect addresses are opened; anything else, or an address
// starting with "-", is refused with an error.
Error openURL(const std::string& url);

// Whether openURL would accept the address.
bool openableURL(const std::string& url);

}  // namespace lk::platform
