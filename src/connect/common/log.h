#pragma once
// The app's one log, "connect.log" in the data folder: one line per call,
// "MM-DD HH:MM:SS message\n" in local time. Lines are dropped while no log is
// open; write errors are ignored.
//
// Bounded, because peers can make the app log at their pace:
//  - a message equal to the line just written is held back and counted; the
//    count is written as its own line (repeatSummary) before the next other
//    line, with the first repeat after kRepeatWindowSeconds, or at logClose;
//  - a line that would take the file past kLogCapBytes first moves it to
//    "connect.log.1" (replacing the one before) and starts a fresh file, so
//    at most two files of about the cap each exist.
// Callers on any thread: one lock orders the calls, and each call's text
// (summary and line) goes out in one append write, so lines stay whole even
// beside another process writing the same file.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lk::connect {

// Size at which connect.log is rotated: some 80,000 lines of history in each
// of the two files, and at most about 10 MiB on disk in all.
inline constexpr std::int64_t kLogCapBytes = 5 << 20;

// Opens (creating, 0600, append, close-on-exec) the log file, rotating it at
// once when it is already at the cap. Replaces a log opened earlier. False
// when it cannot be opened (the app then runs without).
bool logOpen(const std::string& path);
// Writes the count still held back, flushes and closes the log (used before
// the process ends at once).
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
