#pragma once
// The rules of free space that stand on their own; the search and the move
// are BackupPage's (api.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "connect/backup/state.h"

namespace lk::connect {

inline constexpr std::size_t kCleanSample = 8;

// The ending after the last "." of the last path element, lower-cased, is a
// photo or video ending.
bool isPhoto(std::string_view p);
bool isVideo(std::string_view p);
bool allowedAge(std::int64_t days);

// The page's view of a job.
json::Value toJSON(const cleanJob& j);

// Unix seconds of the local time `days` calendar days before `now`.
std::int64_t cutoffBefore(std::int64_t now, std::int64_t days);

}  // namespace lk::connect
