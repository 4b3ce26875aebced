#pragma once
// Free space: finds the photos and videos in a server's backed-up folders
// that are older than a chosen age and that the server confirms it holds,
// and on request moves them to the Trash (never deletes them). One job per
// server, kept in cleanJobs under bkMu; the search and the move run as
// backup tasks.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "connect/backup_state.h"

namespace lk::connect {

inline constexpr std::size_t kCleanSample = 8;

// The ending after the last "." of the last path element, lower-cased, is a
// photo or video ending.
bool isPhoto(std::string_view p);
bool isVideo(std::string_view p);
bool allowedAge(std::int64_t days);

// Starts a search: "notLinked", "badAction" (an age other than 90, 180, 365
// or 730); nothing happens while a search or move of the server runs.
Error cleanScan(const std::string& id, std::int64_t days);
// Starts moving what the search found: "badAction" unless the server has an
// idle job with files.
Error cleanDo(const std::string& id);
// Removes the server's job.
void cleanClose(const std::string& id);

// The page's view of a job.
json::Value toJSON(const cleanJob& j);

// Unix seconds of the local time `days` calendar days before `now`.
std::int64_t cutoffBefore(std::int64_t now, std::int64_t days);

}  // namespace lk::connect
