#pragma once
// The app's one log, "connect.log" in the data folder: one line per call,
// "MM-DD HH:MM:SS message\n" in local time, written with a single append so
// that lines from different threads never interleave. Lines are dropped while
// no log is open; write errors are ignored.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lk::connect {

// Opens (creating, 0600, append, close-on-exec) the log file. Replaces a log
// opened earlier. False when it cannot be opened (the app then runs without).
bool logOpen(const std::string& path);
// Flushes and closes the log (used before the process ends at once).
void logClose();

// Appends one line with the given message text; control characters in it are
// written escaped (oneLine), so a message is always exactly one line.
void logLine(std::string_view message);

// Formats the message (fmt style) and appends it as one line.
template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// The line prefix for a time given as Unix seconds, in local time
// ("MM-DD HH:MM:SS"); split out so the format can be checked.
std::string logStamp(long long unixSeconds);

}  // namespace lk::connect
