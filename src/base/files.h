#pragma once
// File helpers for state files: whole-file atomic writes with fsync of the
// file and its folder, owner-only modes, bounded reads, and setting aside a
// file that does not parse as "NAME.broken-UNIXSECONDS".
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace lk {

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Temporary name in the same folder: tmpPrefix + random decimal + tmpSuffix,
  // created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC); a fresh name is
  // tried when one exists. Default gives ".NAME-123456.tmp".
  std::string tmpPrefix{};  // empty: "." + base name + "-"
  std::string tmpSuffix = ".tmp";
};

// Writes data to a temporary file, fsyncs, renames over path, fsyncs the folder
// (folder fsync failures ignored). On any failure path is unchanged and the
// temporary file is removed. The temporary file is locked (flock) while it
// exists, so that removeStaleTemps can tell a live write from a dead one.
// Errors are the file system's (Error::Errno).
Error writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opt = {});

// Removes the temporary files that writeFileAtomic left behind for path when
// its process ended mid-write: regular files in path's folder named like its
// temporaries (prefix, decimal digits, suffix) that no writer holds locked.
// Every loader of a file written that way calls it at start-up. Gives the
// number removed; a folder that cannot be read removes nothing.
int removeStaleTemps(const std::string& path, const AtomicWriteOptions& opt = {});

// Reads a whole file, refusing more than maxBytes ("file too large").
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = 64u << 20);

// Moves path aside to path + ".broken-" + seconds since 1970 (wall clock).
// Returns the new path, or the rename error.
Result<std::string> setAside(const std::string& path, const Clock& clock = realClock());

// Creates a folder with its missing parents; new folders get `mode`, existing
// ones keep theirs.
Error mkdirAll(const std::string& path, mode_t mode = 0700);

// Opens the folder read-only and fsyncs it; errors are returned (callers that
// ignore them say so).
Error fsyncDir(const std::string& path);

std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

}  // namespace lk
