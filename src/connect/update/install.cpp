/*
 * Finds the install folder from the program path, checks that it can be replaced, and swaps in an
 * unpacked package. installUpdate unpacks into a ".lkupdate-" work folder beside the install
 * folder, checks that it holds the program, exchanges the folders and calls restart. cleanOld, run
 * by the updated copy, later removes those work folders, together with the old copy left inside
 * one of them.
 */
#include "connect/update/install.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "connect/update/unzip.h"

namespace lk::connect {
namespace {

Error word(const char* w) { return Error::New(w); }

Error replaceError(const Error& e) { return Error::New("replace:" + e.message()); }

// Creates and removes a probe file in dir; false when the folder takes none.
bool canWriteIn(const std::string& dir) {
  std::string tmpl = dir + "/.lkupdate-check-XXXXXX";
  // mkostemp replaces the X's with a unique name, so two probes never collide. Any failure, such
  // as a read-only mount or missing permission, counts as not writable.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(tmpl.c_str());
  return true;
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool isProgram(const std::string& path) {
  struct stat st{};
  // Uses lstat, so a symbolic link in the program's place does not count; the owner-execute bit
  // must also be set.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

}  // namespace

Result<std::string> runningExecutable() {
  char buf[PATH_MAX];
  // One byte is kept back because readlink does not terminate the string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::Errno(errno, "readlink", "/proc/self/exe");
  std::string path(buf, static_cast<std::size_t>(n));
  char resolved[PATH_MAX];
  // When realpath fails, the unresolved link target is returned instead of an error.
  if (::realpath(path.c_str(), resolved)) return std::string(resolved);
  return path;
}

Result<std::string> appBundle(const std::string& exePath) {
  if (hasPrefix(exePath, "/usr/")) return word("unsupported");
  std::string bin = dirName(exePath);
  std::string bundle = dirName(bin);
  // For /opt/a/<kInstallFolderName>/bin/prog, bin is /opt/a/<kInstallFolderName>/bin and the
  // result is /opt/a/<kInstallFolderName>. The equality test rejects a path too short to have two
  // distinct levels.
  if (baseName(bin) != "bin" || baseName(bundle) != kInstallFolderName || bundle == bin) return word("notApp");
  return bundle;
}

Error canSelfUpdate(const std::string& exePath) {
  auto bundle = appBundle(exePath);
  if (!bundle) return bundle.error();
  if (!canWriteIn(dirName(*bundle)) || !canWriteIn(*bundle)) return word("readOnly");
  return {};
}

Error installUpdate(const std::string& exePath, std::string_view archive, const InstallOptions& opt) {
  auto bundle = appBundle(exePath);
  if (!bundle) return bundle.error();
  const std::string parent = dirName(*bundle);
  auto step = [&](std::string_view s) {
    if (opt.after) opt.after(s);
  };

  // The work folder sits in the install folder's parent, so the later renames stay on one file
  // system.
  std::string work = parent + "/" + kUpdateFolderPrefix + "XXXXXX";
  if (!::mkdtemp(work.data())) return replaceError(Error::Errno(errno, "mkdir", work));
  if (Error e = unzipInto(archive, work)) {
    removeAll(work);
    return Error::New("unzip:" + e.message());
  }
  const std::string fresh = work + "/" + kInstallFolderName;
  if (!isProgram(fresh + "/" + kProgramPath)) {
    removeAll(work);
    return word("badFile");
  }
  step("unpacked");

  const std::string old = work + "/old";
  bool exchanged = false;
  // EINVAL, ENOSYS and ENOTSUP mean the exchange is unavailable here, so the two-rename form runs
  // instead. Any other error aborts and leaves the install untouched.
  if (opt.exchange) {
    if (::renameat2(AT_FDCWD, bundle->c_str(), AT_FDCWD, fresh.c_str(), RENAME_EXCHANGE) == 0) {
      exchanged = true;
    } else if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      Error e = Error::Errno(errno, "rename", *bundle);
      removeAll(work);
      return replaceError(e);
    }
  }
  if (exchanged) {
    step("swapped");
    // The old copy now sits where the new one was unpacked; give it its name.
    (void)::rename(fresh.c_str(), old.c_str());
  } else {
    // In the two-rename form, no install folder exists at its path between these two renames.
    if (::rename(bundle->c_str(), old.c_str()) != 0) {
      Error e = Error::Errno(errno, "rename", *bundle);
      removeAll(work);
      return replaceError(e);
    }
    if (::rename(fresh.c_str(), bundle->c_str()) != 0) {
      Error e = Error::Errno(errno, "rename", fresh);
      // Put the running copy back; only then is the work folder disposable.
      if (::rename(old.c_str(), bundle->c_str()) == 0) removeAll(work);
      return replaceError(e);
    }
    step("swapped");
  }
  (void)fsyncDir(parent);
  // fsyncDir above flushes the parent so the renames persist. Its result is ignored because the
  // swap has already happened.
  step("settled");

  if (opt.restart) {
    // A failed restart still leaves the new version installed; only starting it failed.
    if (Error e = opt.restart(*bundle + "/" + kProgramPath)) return Error::New("restart:" + e.message());
  }
  return {};
}

void cleanOld(const std::string& exePath) {
  auto bundle = appBundle(exePath);
  if (!bundle) return;
  std::error_code ec;
  // An error while listing ends the cleanup silently, and each removal ignores its own errors.
  std::filesystem::directory_iterator it(dirName(*bundle), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (hasPrefix(name, kUpdateFolderPrefix)) removeAll(entry.path().string());
  }
}

}  // namespace lk::connect
