#include "connect/describe/pass_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace lk::connect {
namespace {

constexpr std::string_view kPrefix = "aifill-";

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

Result<std::unique_ptr<PassFolder>> PassFolder::make(const std::string& dataDir) {
  // A clean-up of another instance may take a folder between its creation and
  // its lock: seen as a folder without links, and made again.
  for (int attempt = 0;; ++attempt) {
    std::string tmpl = joinPath(dataDir, std::string(kPrefix) + "XXXXXX");
    if (!::mkdtemp(tmpl.data())) return Error::Errno(errno, "mkdir", tmpl);
    int fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      removeTree(tmpl);
      return Error::Errno(e, "open", tmpl);
    }
    struct stat st {};
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0)
      return std::unique_ptr<PassFolder>(new PassFolder(std::move(tmpl), fd));
    int e = rc != 0 ? errno : ENOENT;
    ::close(fd);
    if (rc != 0 || attempt >= 3) {
      removeTree(tmpl);
      return Error::Errno(e, "lock", tmpl);
    }
  }
}

PassFolder::~PassFolder() { remove(); }

void PassFolder::remove() {
  if (fd_ < 0) return;
  removeTree(path_);
  ::close(fd_);  // the lock goes with it
  fd_ = -1;
}

void removeLeftoverPassFolders(const std::string& dataDir) {
  DIR* d = ::opendir(dataDir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (hasPrefix(name, kPrefix)) names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = joinPath(dataDir, name);
    // Only a real folder (never a link's target) that no pass holds.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) removeTree(path);
    ::close(fd);
  }
}

}  // namespace lk::connect
