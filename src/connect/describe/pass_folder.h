#pragma once
// The temporary folder of a queue pass: "aifill-" and a random suffix in the
// data folder, holding the frames of the item being described. A pass holds
// a lock on the lock file inside its folder, and on the folder itself where
// the file system allows it, while it runs, so the start-up clean-up removes
// only the folders that no running app uses: those of a pass that ended with
// its process (a quit, an update's exit, a crash). A second instance on the
// same data folder never takes a running pass's frames away.
//
// The lock file is opened for writing because some file systems lock only
// such files (NFS clients take a byte-range write lock for flock). Where the
// file system refuses every lock, the pass goes on without one and the
// clean-up leaves the folders it cannot lock.
#include <memory>
#include <string>

#include "base/error.h"

namespace lk::connect {

class PassFolder {
 public:
  // Creates a new folder in dataDir (mode 0700) and locks it; a lock the file
  // system refuses is reported by lockError(), not as a failure.
  static Result<std::unique_ptr<PassFolder>> make(const std::string& dataDir);
  ~PassFolder();  // remove()
  PassFolder(const PassFolder&) = delete;
  PassFolder& operator=(const PassFolder&) = delete;

  const std::string& path() const { return path_; }
  // Why the folder runs unlocked; empty when it is locked.
  const Error& lockError() const { return lockError_; }
  // Removes the folder with its content, then lets go of the lock; once.
  void remove();

 private:
  PassFolder(std::string path, int dirFd, int fd, Error lockError)
      : path_(std::move(path)), dirFd_(dirFd), fd_(fd), lockError_(std::move(lockError)) {}
  std::string path_;
  int dirFd_;  // the folder
  int fd_;     // its lock file
  Error lockError_;
};

// Removes the "aifill-*" folders in dataDir that no pass holds. Run at start,
// before this process starts a pass: where the file system keeps locks per
// process (NFS), a pass of this same process would not hold its folder
// against it.
void removeLeftoverPassFolders(const std::string& dataDir);

// The lock call, flock(2) unless a test put in one that answers as a file
// system without lock support; returns the one it replaces. Set it only
// while no pass and no clean-up runs.
using FolderLockFn = int (*)(int fd, int operation);
FolderLockFn setFolderLockForTests(FolderLockFn fn);
// Called with a new folder's path right after it is made, before it is
// opened (a test's clean-up at that moment); none unless a test sets one.
using FolderMadeFn = void (*)(const std::string& path);
FolderMadeFn setFolderMadeHookForTests(FolderMadeFn fn);

}  // namespace lk::connect
