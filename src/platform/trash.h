#pragma once
// Move to the desktop Trash (freedesktop.org trash, through GIO). Never
// deletes instead.
#include <string>

#include "base/error.h"

namespace lk::platform {

Error moveToTrash(const std::string& path);

}  // namespace lk::platform
