#pragma once
// The login item (connect/login). It uses connect/common.
//
// Start at login exactly while some joined server needs it: linked to its
// backup with automatic backup or descriptions on. The wish is worked out
// from the server list at every load and save; when it flips, a background
// task registers or unregisters the login item through the shell.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "connect/common/servers.h"

namespace lk::connect {

// True when some record has backup settings with a non-empty key and with
// automatic backup or descriptions on.
bool wantAutostart(const std::vector<server>& list);

// Stores the wish and, when it changed (always at the first call), starts the
// registration task; returns at once. Does nothing while LARKSPAN_NO_AUTOSTART
// is set. Safe to call under the server list's lock.
void autostartSync(const std::vector<server>& list);

// Registers (on) or unregisters the login item through the shell. Only an
// installed copy does (the install folder <dir>/LarkspanConnect/bin, or below
// /usr); any other copy leaves the entry alone and succeeds. Turning it on
// from a mounted image or a translocated copy fails with "notInstalled"; a
// service that wants the user's approval counts as success (logged).
Error setAutostart(bool on);

// Joins the registration tasks started so far (the services' stop, tests).
void autostartWaitIdle();
// For tests: the registration function (setAutostart by default), the path
// setAutostart checks, and forgetting the wish.
void setAutostartFunction(std::function<Error(bool on)> f);
Error setAutostartFrom(const std::string& executable, bool on);
void autostartReset();

}  // namespace lk::connect
