#pragma once
// The desktop's start-at-login entry (XDG autostart): one file
// "larkspan-connect.desktop" in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart) that starts the app with "--background".
#include <string>

#include "base/error.h"

namespace lk::platform {

// The entry's file path; empty when neither XDG_CONFIG_HOME nor HOME is set.
std::string autostartEntryPath();

// The Exec value that starts exe with "--background": the path quoted as the
// desktop entry format requires (quotes, `$`, backquote and backslash escaped,
// "%" doubled), then escaped as a string value. Fails for paths that are not
// absolute or hold control characters.
Result<std::string> autostartExec(const std::string& exe);

// Writes the entry atomically (0600 file, folder made 0700 when missing).
Error writeAutostartEntry(const std::string& exe);
// Removes the entry; a missing entry is not an error.
Error removeAutostartEntry();

// The running program's absolute path (/proc/self/exe), read once at the
// first call and kept, since the link follows the file when it is renamed.
const std::string& selfExecutable();

}  // namespace lk::platform
