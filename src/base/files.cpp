/*
 * Writes, reads and moves state files and builds their paths. writeFileAtomic creates a uniquely
 * named temporary beside the target, locks it, writes and fsyncs it, renames it over the target
 * and then syncs the folder. removeStaleTemps deletes temporaries of the same name pattern whose
 * lock it can take. The writer therefore keeps its lock until after the rename. joinPath, dirName
 * and baseName work on text only.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace lk {

namespace {

// Retries when a signal interrupts open, and always adds O_CLOEXEC.
int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Callers ensure s is longer than prefix plus suffix, which keeps the suffix substr in range.
bool hasPrefixSuffix(std::string_view s, std::string_view prefix, std::string_view suffix) {
  return s.substr(0, prefix.size()) == prefix && s.substr(s.size() - suffix.size()) == suffix;
}

// Each thread has its own generator. Values range up to nine decimal digits, which is what
// removeStaleTemps matches between prefix and suffix.
std::uint32_t randomNumber() {
  thread_local std::mt19937 gen(std::random_device{}());
  return std::uniform_int_distribution<std::uint32_t>(0, 999999999)(gen);
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(errno, "write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string tempPrefix(const std::string& path, const AtomicWriteOptions& opt) {
  return opt.tmpPrefix.empty() ? "." + baseName(path) + "-" : opt.tmpPrefix;
}

}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opt) {
  std::string dir = dirName(path);
  std::string prefix = tempPrefix(path, opt);
  std::string tmp;
  int fd = -1;
  // Up to 10000 names are tried. The loop stops on success or on any error other than EEXIST, and
  // that errno is what gets reported.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = joinPath(dir, prefix + std::to_string(randomNumber()) + opt.tmpSuffix);
    fd = openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, opt.mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Error::Errno(errno, "open", tmp);

  // On failure the descriptor is closed and the temporary unlinked, so path is left as it was.
  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // Held until the file has its final name: an unlocked temporary is one
  // whose writer died.
  if (::flock(fd, LOCK_EX) != 0) return fail(Error::Errno(errno, "lock", tmp));
  // The creation mode passed the umask; set the exact one.
  if (::fchmod(fd, opt.mode) != 0) return fail(Error::Errno(errno, "chmod", tmp));
  if (Error e = writeAll(fd, data, tmp)) return fail(e);
  if (::fsync(fd) != 0) return fail(Error::Errno(errno, "sync", tmp));
  // The rename happens while the lock is still held, so removeStaleTemps cannot delete the file
  // between the write and the rename.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::Errno(errno, "rename", tmp + " " + path));
  ::close(fd);  // the data is synced; nothing is left to fail
  (void)fsyncDir(dir);  // the rename is done; a folder that cannot sync changes nothing for the caller
  return {};
}

int removeStaleTemps(const std::string& path, const AtomicWriteOptions& opt) {
  const std::string dir = dirName(path);
  const std::string prefix = tempPrefix(path, opt);
  const std::string& suffix = opt.tmpSuffix;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() + suffix.size() || !hasPrefixSuffix(name, prefix, suffix)) continue;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string full = joinPath(dir, name);
    // O_NOFOLLOW skips symlinks, and O_NONBLOCK keeps a matching FIFO from blocking the open. A
    // lock taken without waiting shows that no writer holds the file.
    int fd = openRetry(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(full.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  int fd = openRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return Error::Errno(errno, "open", path);
  std::string out;
  struct stat st {};
  // The reserve is only a size hint for regular files within the cap; the read loop alone enforces
  // maxBytes.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= maxBytes)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    // Read at most one byte past the cap, enough to tell that it is exceeded.
    std::size_t room = maxBytes - out.size();
    // Example: with maxBytes 10 and 8 bytes read, want is 3; a file of 11 bytes then ends in
    // EFBIG.
    if (room < want) want = room + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::Errno(e, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) {
      ::close(fd);
      return Error::Errno(EFBIG, "read", path);
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> setAside(const std::string& path, const Clock& clock) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  // Example: "state.json" at 42 seconds becomes "state.json.broken-42". A second call in the same
  // second targets the same name.
  std::string to = path + ".broken-" + std::to_string(secs);
  if (::rename(path.c_str(), to.c_str()) != 0) return Error::Errno(errno, "rename", path + " " + to);
  return to;
}

Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Errno(ENOTDIR, "mkdir", path);
  }
  std::string parent = dirName(path);
  // Parents are created first, and recursion stops at "." or "/".
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = mkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // A folder created by someone else between the stat and mkdir counts as success.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Errno(e, "mkdir", path);
  }
  // mkdir's mode passed the umask; give the new folder the exact one.
  if (::chmod(path.c_str(), mode) != 0) return Error::Errno(errno, "chmod", path);
  return {};
}

Error fsyncDir(const std::string& path) {
  int fd = openRetry(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Error::Errno(errno, "open", path);
  Error err;
  if (::fsync(fd) != 0) err = Error::Errno(errno, "sync", path);
  ::close(fd);
  return err;
}

// Extra slashes at the join are collapsed: ("a//", "/b") gives "a/b", and ("/", "b") gives "/b".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

// "a//b" gives "a", "b" gives ".", and "/b" gives "/".
std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view d = path.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) return "/";
  return std::string(d);
}

// Trailing slashes are ignored: "a/b/" gives "b", and "/" stays "/".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace lk
