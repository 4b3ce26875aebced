/*
 * Unpacks a ZIP held in memory into a folder with libzip. It rejects absolute or ".." paths, links
 * and device entries, and stops once the entry count or the total unpacked bytes exceed the
 * limits. safeParts splits each entry's path, makeFolders creates its folders, and files are
 * written with exclusive creation; folder modes are applied after all files. On an error, files
 * already written stay behind for the caller to remove, as installUpdate does with its work
 * folder.
 */
#include "connect/update/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/text.h"

namespace lk::connect {
namespace {

struct ZipCloser {
  // zip_discard closes the archive without writing anything back to the read-only source.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Error entryError(std::string_view why, std::string_view name) {
  return Error::New(std::string(why) + " " + quote(name));
}

// The entry's path parts, or nothing when the name is absolute or has "..".
bool safeParts(std::string_view name, std::vector<std::string>& parts) {
  // Example: "a/./b//c" gives a, b, c; "a/../b" and "/x" fail; "./" succeeds with no parts.
  parts.clear();
  if (name.empty() || name[0] == '/') return false;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

// Makes the folders of parts[0..n) under dir; an existing folder is fine.
Error makeFolders(const std::string& dir, const std::vector<std::string>& parts, std::size_t n,
                  std::string& path) {
  path = dir;
  for (std::size_t i = 0; i < n; ++i) {
    path += "/" + parts[i];
    if (::mkdir(path.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st{};
    // Uses lstat, so a link to a folder standing in the way is an error rather than being
    // followed.
    if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error::Errno(err, "mkdir", path);
  }
  return {};
}

}  // namespace

Error unzipInto(std::string_view archive, const std::string& dir, const UnzipLimits& limits) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // With flag 0, libzip does not free the buffer, so the archive bytes must stay alive while the
  // archive is open, which they do until this function returns.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (!src) {
    Error e = Error::New(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return e;
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) {
    // When the open fails, the source still belongs to the caller and must be freed here; once the
    // open succeeds, the archive owns it.
    zip_source_free(src);
    Error e = Error::New(std::string("not a valid archive: ") + zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return e;
  }
  zip_error_fini(&zerr);

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  // A negative count is libzip's error value.
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.maxEntries)
    return Error::New("too many entries " + std::to_string(count));

  std::uint64_t total = 0;
  std::vector<std::string> parts;
  std::vector<std::pair<std::string, mode_t>> folderModes;
  std::vector<char> buf(64 * 1024);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* rawName = zip_get_name(za.get(), i, 0);
    std::string name = rawName ? rawName : "";
    if (!safeParts(name, parts)) return entryError("unsafe path", name);

    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    mode_t mode = 0;
    if (zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX)
      mode = static_cast<mode_t>(attr >> 16);
    mode_t type = mode & S_IFMT;
    if (type == S_IFLNK) return entryError("link", name);
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return entryError("device", name);
    // Type 0 means no Unix type was stored, so such an entry is a folder only when its name ends
    // with "/".
    bool folder = type == S_IFDIR || (!name.empty() && name.back() == '/');
    // Parts can be empty here only for names such as "." or "./".
    if (parts.empty()) {
      if (folder) continue;  // "./" and the like
      return entryError("unsafe path", name);
    }

    std::string path;
    if (folder) {
      if (Error e = makeFolders(dir, parts, parts.size(), path)) return entryError(e.message(), name);
      // 0700 is added so the owner can still enter and write the folder until the final chmod. A
      // folder with no stored mode bits keeps mkdir's 0755.
      if (mode & 0777) folderModes.emplace_back(path, (mode & 0777) | 0700);
      continue;
    }
    if (Error e = makeFolders(dir, parts, parts.size() - 1, path)) return entryError(e.message(), name);
    path += "/" + parts.back();
    // A file without stored permissions gets 0644.
    mode_t fileMode = (mode & 0777) ? (mode & 0777) : 0644;

    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), i, 0));
    if (!zf) return entryError(zip_strerror(za.get()), name);
    // O_EXCL with O_NOFOLLOW makes a repeated entry name, or a link already at the path, fail
    // instead of being overwritten or followed. The file starts at 0600 until the fchmod below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return entryError(Error::Errno(errno, "open", path).message(), name);
    Error failed;
    for (;;) {
      zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
      if (n < 0) {
        failed = Error::New(zip_file_strerror(zf.get()));
        break;
      }
      if (n == 0) break;
      // total counts the decompressed bytes actually read across all entries, not the sizes the
      // archive declares, so a misleading header cannot slip past the limit.
      total += static_cast<std::uint64_t>(n);
      if (total > limits.maxBytes) {
        failed = Error::New("archive unpacks to more than " + std::to_string(limits.maxBytes) + " bytes");
        break;
      }
      for (zip_int64_t off = 0; off < n;) {
        ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
        // Interrupted writes are retried; a write of 0 bytes is treated as a failure.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failed = Error::Errno(errno, "write", path);
          break;
        }
        off += w;
      }
      if (failed) break;
    }
    if (!failed && ::fchmod(fd, fileMode) != 0) failed = Error::Errno(errno, "chmod", path);
    // The descriptor is closed on every path; a close error is reported only when nothing failed
    // before it.
    if (::close(fd) != 0 && !failed) failed = Error::Errno(errno, "close", path);
    if (failed) return entryError(failed.message(), name);
  }
  // Folder modes last, deepest first, so that a read-only folder was still
  // writable while its files were made.
  std::sort(folderModes.begin(), folderModes.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Example: "d/a/b" is longer, so it is changed before "d/a".
  for (const auto& [path, m] : folderModes)
    if (::chmod(path.c_str(), m) != 0) return Error::Errno(errno, "chmod", path);
  return {};
}

}  // namespace lk::connect
