#pragma once
// Lock calls that answer as file systems with partial or no lock support do,
// for the pass folder's lock seam, and a scope that puts one in.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "connect/describe/pass_folder.h"

namespace lk::test {

// An NFS client takes a byte-range write lock for flock: a descriptor not
// open for writing gets EBADF.
inline int lockNeedsWriting(int fd, int operation) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if ((flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return ::flock(fd, operation);
}

// A FUSE or SMB mount without lock support.
inline int lockRefused(int, int) {
  errno = ENOLCK;
  return -1;
}

class ScopedFolderLock {
 public:
  explicit ScopedFolderLock(connect::FolderLockFn fn) : previous_(connect::setFolderLockForTests(fn)) {}
  ~ScopedFolderLock() { connect::setFolderLockForTests(previous_); }
  ScopedFolderLock(const ScopedFolderLock&) = delete;
  ScopedFolderLock& operator=(const ScopedFolderLock&) = delete;

 private:
  connect::FolderLockFn previous_;
};

}  // namespace lk::test
