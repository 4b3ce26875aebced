#pragma once
// The folder scan: lists the regular files of the chosen folders as bkItem
// records, with the rules of what belongs to a backup set, and the small
// helpers that backup and free space share (clutter names, the unchanged-file
// test, the size text). Reads metadata only; opens no file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connect/backup/state.h"

namespace lk::connect {

// File-status flag of a dataless file whose content lives only in the cloud.
inline constexpr std::uint32_t kCloudOnlyFlag = 0x40000000;
// Files above 20 GiB are left out of a backup set.
inline constexpr std::int64_t kMaxBackupFile = 21474836480;

// One entry's metadata, read without following symbolic links.
struct FsStat {
  enum class Kind { File, Dir, Link, Other };
  Kind kind = Kind::Other;
  std::int64_t size = 0;
  std::int64_t mtime = 0;    // whole Unix seconds
  std::uint32_t flags = 0;   // file-status flags; this system has none (always 0)
};

struct FsEntry {
  std::string name;
  FsStat::Kind kind = FsStat::Kind::Other;  // from the folder listing
  // The entry's metadata when the listing read it already (saves a lookup by path).
  std::optional<FsStat> stat;
};

// The file system as the scan sees it; a test double can make folders
// unreadable or files cloud placeholders.
class FsMeta {
 public:
  virtual ~FsMeta() = default;
  // The entries of a folder (without "." and ".."), in any order; regular
  // files may come with their metadata.
  virtual Result<std::vector<FsEntry>> list(const std::string& dir) = 0;
  virtual Result<FsStat> lstat(const std::string& path) = 0;
};
FsMeta& realFs();

bool cloudOnly(std::uint32_t flags);

// Unicode NFC of UTF-8 text; the text unchanged when it is not valid UTF-8.
std::string nfc(std::string_view s);
bool validUTF8(std::string_view s);

// The labels of the chosen folders, in list order: the last path element in
// NFC, with "-2", "-3", ... for later folders of the same name. No two folders
// share a label: when such a label is another folder's name, the later folder
// takes the next number that no folder uses.
std::vector<std::string> folderLabels(const std::vector<std::string>& folders);

struct ScanResult {
  std::vector<bkItem> items;  // newest first
  std::int64_t skipped = 0;
};
ScanResult bkScan(const std::vector<std::string>& folders, FsMeta& fs = realFs());

// Download leftovers, temporary files and desktop clutter.
bool bkSkipFile(std::string_view name);

// Whether path (links followed) is still a regular file of that size and
// modification time.
bool sameFile(std::int64_t size, std::int64_t mtime, const std::string& full);

// "%d KB" below 1 MiB, "%.1f MB" below 1 GiB, else "%.1f GB".
std::string fmtSize(std::int64_t n);

}  // namespace lk::connect
