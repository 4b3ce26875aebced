#pragma once
// The install folder and its replacement by a downloaded package.
//
// Layout: an install folder "<dir>/LarkspanConnect" holds the program as
// "bin/LarkspanConnect" (lkdescribe beside it); a package is a ZIP of such a
// folder. An install below /usr belongs to the system's package manager and
// is not updated here ("unsupported").
//
// The path of the running program is taken once at start-up: once the folders
// are swapped, /proc/self/exe names the old copy's new place.
//
// The swap exchanges the running folder with the unpacked one in one step
// (renameat2 RENAME_EXCHANGE), so an install killed at any moment leaves a
// complete program in place, old or new. On file systems without that exchange
// two renames are used, with the old folder moved back when the second fails.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lk::connect {

inline constexpr const char* kInstallFolderName = "LarkspanConnect";
inline constexpr const char* kProgramPath = "bin/LarkspanConnect";  // inside the install folder
inline constexpr const char* kUpdateFolderPrefix = ".lkupdate-";

// The running program's path with links resolved; the platform's error when it
// cannot be determined.
Result<std::string> runningExecutable();

// The install folder of a program path: two levels up. "unsupported" below
// /usr; "notApp" when the layout is not <...>/LarkspanConnect/bin/<program>.
Result<std::string> appBundle(const std::string& exePath);

// Whether this install can replace itself: the folder that holds it and the
// install folder itself (renaming a folder to a new parent rewrites its "..")
// must take a new file; "readOnly" otherwise.
Error canSelfUpdate(const std::string& exePath);

struct InstallOptions {
  // Starts the new program at the given path ("restart:%v" on error).
  std::function<Error(const std::string& newExe)> restart;
  // Test hook: called after each step ("unpacked", "swapped", "settled").
  std::function<void(std::string_view step)> after;
  bool exchange = true;  // false: the two-rename form (tests)
};

// Unpacks the archive into a new ".lkupdate-*" folder beside the install
// folder, checks that it holds the program ("badFile"), swaps the folders and
// starts the new program. Errors: "replace:%v", "unzip:%v %s", "badFile",
// "restart:%v". On a failure before the swap the new folder is removed and the
// install is untouched; a failed swap is undone. After a good swap the old
// folder waits in the ".lkupdate-*" folder for cleanOld.
Error installUpdate(const std::string& exePath, std::string_view archive, const InstallOptions& opt);

// Removes every ".lkupdate-*" entry beside the install folder (a copy started
// with "--updated" calls it). Nothing happens when the layout is not ours.
void cleanOld(const std::string& exePath);

}  // namespace lk::connect
