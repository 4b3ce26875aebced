#pragma once
// Unpacks an update package (a ZIP archive held in memory) into a folder of
// our own. Only plain files and folders are made, always inside that folder:
// entries with an absolute path or a ".." part, symbolic links and device,
// pipe or socket entries refuse the whole archive. Permission bits of Unix
// entries are kept (without set-user and set-group bits); folders stay
// writable by their owner, so that the install can be moved and removed.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lk::connect {

struct UnzipLimits {
  std::uint64_t maxBytes = 4ull << 30;  // unpacked bytes of all files together
  std::uint64_t maxEntries = 1u << 16;
};

// Unpacks into `dir`, which must exist and be empty. The error's text is the
// reason followed by the entry it concerns, e.g. `link "a/b"`. On failure the
// folder may hold part of the archive; the caller removes it.
Error unzipInto(std::string_view archive, const std::string& dir, const UnzipLimits& limits = {});

}  // namespace lk::connect
