#include "connect/describe/pass_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace lk::connect {
namespace {

constexpr std::string_view kPrefix = "aifill-";
// Frames are named "<item>-<n>.jpg", so no frame takes this name.
constexpr const char* kLockName = "pass.lock";

std::atomic<FolderLockFn> lockFn{&::flock};
std::atomic<FolderMadeFn> madeHook{nullptr};

int lockFd(int fd, int operation) {
  int rc;
  while ((rc = lockFn.load()(fd, operation)) != 0 && errno == EINTR) {
  }
  return rc;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Whether the clean-up may remove the folder open as dirFd: true only while
// it holds the lock of the folder's lock file. A folder without one (an older
// version's, or one being made this instant) must give the lock on the folder
// itself, which a pass holds from before it makes its lock file.
bool takeForRemoval(int dirFd, int& lockFileFd) {
  lockFileFd = ::openat(dirFd, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (lockFileFd >= 0) return lockFd(lockFileFd, LOCK_EX | LOCK_NB) == 0;
  return errno == ENOENT && lockFd(dirFd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

FolderLockFn setFolderLockForTests(FolderLockFn fn) { return lockFn.exchange(fn ? fn : &::flock); }
FolderMadeFn setFolderMadeHookForTests(FolderMadeFn fn) { return madeHook.exchange(fn); }

Result<std::unique_ptr<PassFolder>> PassFolder::make(const std::string& dataDir) {
  // A clean-up of another instance may remove a folder between its creation
  // and its lock: seen as a folder gone before it is opened, a vanished
  // folder or a lock file without links, and made again.
  for (int attempt = 0;; ++attempt) {
    std::string tmpl = joinPath(dataDir, std::string(kPrefix) + "XXXXXX");
    if (!::mkdtemp(tmpl.data())) return Error::Errno(errno, "mkdir", tmpl);
    if (FolderMadeFn hook = madeHook.load()) hook(tmpl);
    int dirFd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
      int e = errno;
      removeTree(tmpl);
      if (e == ENOENT && attempt < 3) continue;
      return Error::Errno(e, "open", tmpl);
    }
    // The folder itself is locked as well where the file system allows it:
    // the clean-up of an older version looks at nothing else.
    (void)lockFd(dirFd, LOCK_EX);
    int fd = ::openat(dirFd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != ENOENT) {
      int e = errno;
      ::close(dirFd);
      removeTree(tmpl);
      return Error::Errno(e, "open", joinPath(tmpl, kLockName));
    }
    if (fd >= 0) {
      Error refused;
      if (lockFd(fd, LOCK_EX) != 0) refused = Error::Errno(errno, "lock", joinPath(tmpl, kLockName));
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_nlink > 0)
        return std::unique_ptr<PassFolder>(new PassFolder(std::move(tmpl), dirFd, fd, std::move(refused)));
      ::close(fd);
    }
    ::close(dirFd);
    if (attempt >= 3) {
      removeTree(tmpl);
      return Error::Errno(ENOENT, "lock", tmpl);
    }
  }
}

PassFolder::~PassFolder() { remove(); }

void PassFolder::remove() {
  if (fd_ < 0) return;
  removeTree(path_);
  ::close(fd_);  // the locks go with them
  ::close(dirFd_);
  fd_ = dirFd_ = -1;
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
    int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) continue;
    int lockFileFd = -1;
    if (takeForRemoval(dirFd, lockFileFd)) removeTree(path);
    if (lockFileFd >= 0) ::close(lockFileFd);
    ::close(dirFd);
  }
}

}  // namespace lk::connect
