#include "connect/backup/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>

#include <unicode/normalizer2.h>
#include <unicode/bytestream.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"

namespace lk::connect {
namespace {

constexpr std::array<std::string_view, 5> kSkipDirs = {"node_modules", "__pycache__", "Caches", "$RECYCLE.BIN",
                                                       "System Volume Information"};
constexpr std::array<std::string_view, 7> kClutterEndings = {".part", ".partial", ".crdownload", ".download",
                                                             ".tmp",  ".temp",    ".icloud"};

FsStat::Kind kindOf(mode_t m) {
  if (S_ISREG(m)) return FsStat::Kind::File;
  if (S_ISDIR(m)) return FsStat::Kind::Dir;
  if (S_ISLNK(m)) return FsStat::Kind::Link;
  return FsStat::Kind::Other;
}

class RealFs : public FsMeta {
 public:
  Result<std::vector<FsEntry>> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Error::Errno(errno, "open", dir);
    std::vector<FsEntry> out;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      FsEntry fe{std::string(n), FsStat::Kind::Other, std::nullopt};
      switch (e->d_type) {
        case DT_REG: fe.kind = FsStat::Kind::File; break;
        case DT_DIR: fe.kind = FsStat::Kind::Dir; break;
        case DT_LNK: fe.kind = FsStat::Kind::Link; break;
        case DT_UNKNOWN: fe.kind = FsStat::Kind::File; break;  // the lookup below tells
        default: break;
      }
      if (fe.kind == FsStat::Kind::File) {
        // Relative to the open folder: no walk of the whole path per file.
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          fe.kind = kindOf(st.st_mode);
          fe.stat = FsStat{fe.kind, st.st_size, st.st_mtim.tv_sec, 0};
        } else if (e->d_type == DT_UNKNOWN) {
          fe.kind = FsStat::Kind::Other;
        }
      }
      out.push_back(std::move(fe));
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return Error::Errno(err, "readdir", dir);
    return out;
  }

  Result<FsStat> lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Error::Errno(errno, "lstat", path);
    FsStat s;
    s.kind = kindOf(st.st_mode);
    s.size = st.st_size;
    s.mtime = st.st_mtim.tv_sec;
    return s;
  }
};

const icu::Normalizer2* nfcInstance() {
  static const icu::Normalizer2* n = [] {
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* inst = icu::Normalizer2::getNFCInstance(ec);
    return U_SUCCESS(ec) ? inst : nullptr;
  }();
  return n;
}

std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

struct Walk {
  FsMeta& fs;
  ScanResult& out;
  std::string label;

  // Walks dir (whose path relative to the chosen folder is rel, "" for the
  // chosen folder itself).
  void folder(const std::string& dir, const std::string& rel) {
    auto entries = fs.list(dir);
    if (!entries) return;  // unreadable: passed over with everything below it
    std::sort(entries->begin(), entries->end(), [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
    for (const FsEntry& e : *entries) {
      std::string full = dir == "/" ? "/" + e.name : dir + "/" + e.name;
      std::string relPath = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.kind == FsStat::Kind::Dir) {
        if (hasPrefix(e.name, ".") || std::find(kSkipDirs.begin(), kSkipDirs.end(), e.name) != kSkipDirs.end() ||
            hasSuffix(e.name, ".photoslibrary") || hasSuffix(e.name, ".app")) {
          continue;
        }
        folder(full, relPath);
        continue;
      }
      if (e.kind != FsStat::Kind::File) continue;  // links, devices, pipes, sockets
      if (hasPrefix(e.name, ".") || bkSkipFile(e.name)) continue;
      Result<FsStat> st = e.stat ? Result<FsStat>(*e.stat) : fs.lstat(full);
      if (!st || st->kind != FsStat::Kind::File) {
        // Unreadable metadata is counted; a file that turned into something
        // else since the listing is passed over like any irregular entry.
        if (!st) ++out.skipped;
        continue;
      }
      if (st->size > kMaxBackupFile || cloudOnly(st->flags)) {
        ++out.skipped;
        continue;
      }
      out.items.push_back(bkItem{label + "/" + relPath, st->size, st->mtime, std::move(full)});
    }
  }
};

}  // namespace

FsMeta& realFs() {
  static RealFs fs;
  return fs;
}

bool cloudOnly(std::uint32_t flags) { return (flags & kCloudOnlyFlag) != 0; }

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto r = utf8::decode(s.substr(i));
    if (r.r == utf8::kRuneError && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

std::string nfc(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) return std::string(s);  // ASCII is its own NFC
  const icu::Normalizer2* n = nfcInstance();
  if (!n || !validUTF8(s)) return std::string(s);
  UErrorCode ec = U_ZERO_ERROR;
  icu::StringPiece sp(s.data(), static_cast<std::int32_t>(s.size()));
  if (n->isNormalizedUTF8(sp, ec) && U_SUCCESS(ec)) return std::string(s);
  ec = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, sp, sink, nullptr, ec);
  if (U_FAILURE(ec)) return std::string(s);
  return out;
}

std::vector<std::string> folderLabels(const std::vector<std::string>& folders) {
  // The labels as they have always been made: the name, then "-n" for the
  // n-th folder of that name.
  std::vector<std::string> names, labels;
  std::vector<int> nth;
  std::map<std::string, int> seen;
  for (const std::string& f : folders) {
    std::string base = nfc(lastElement(f));
    int n = ++seen[base];
    labels.push_back(n == 1 ? base : base + "-" + std::to_string(n));
    names.push_back(std::move(base));
    nth.push_back(n);
  }
  // Such a label may be another folder's name (/a/Photos-2 beside a second
  // Photos). The first folder in list order keeps it; each later one takes the
  // next number after its own that no folder uses, so that every label that
  // was unique stays as it was and the server sees the same paths as before.
  std::set<std::string> taken(labels.begin(), labels.end());
  if (taken.size() == labels.size()) return labels;
  std::set<std::string> kept;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (kept.insert(labels[i]).second) continue;
    for (int n = nth[i] + 1;; ++n) {
      std::string next = names[i] + "-" + std::to_string(n);
      if (taken.insert(next).second) {
        labels[i] = std::move(next);
        break;
      }
    }
  }
  return labels;
}

ScanResult bkScan(const std::vector<std::string>& folders, FsMeta& fs) {
  ScanResult out;
  std::vector<std::string> labels = folderLabels(folders);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // The chosen folder itself is always entered, unless it is a link or gone.
    auto st = fs.lstat(folders[i]);
    if (!st || st->kind != FsStat::Kind::Dir) continue;
    Walk w{fs, out, labels[i]};
    w.folder(folders[i], "");
  }
  // The server knows a file by its P alone: a name that is not UTF-8, or two
  // items that end up with one path (names that read the same once composed,
  // or anything else), would send two files under one path, and the server
  // would keep only one of them. Such files are left out and counted.
  const std::size_t before = out.items.size();
  std::vector<bool> drop(before, false);
  {
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(before);
    for (std::size_t i = 0; i < before; ++i) {
      bkItem& it = out.items[i];
      if (!validUTF8(it.P)) {
        drop[i] = true;
        continue;
      }
      it.P = nfc(it.P);
      auto [at, fresh] = first.emplace(it.P, i);
      if (!fresh) drop[i] = drop[at->second] = true;
    }
  }
  std::size_t keep = 0;
  for (std::size_t i = 0; i < before; ++i) {
    if (drop[i]) continue;
    if (keep != i) out.items[keep] = std::move(out.items[i]);
    ++keep;
  }
  out.items.resize(keep);
  out.skipped += static_cast<std::int64_t>(before - keep);
  std::sort(out.items.begin(), out.items.end(), [](const bkItem& a, const bkItem& b) { return a.M > b.M; });
  return out;
}

bool bkSkipFile(std::string_view name) {
  if (name == "desktop.ini" || name == "Thumbs.db" || hasPrefix(name, "~$")) return true;
  std::string lower = asciiLower(name);
  for (std::string_view end : kClutterEndings)
    if (hasSuffix(lower, end)) return true;
  return false;
}

bool sameFile(std::int64_t size, std::int64_t mtime, const std::string& full) {
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size == size && st.st_mtim.tv_sec == mtime;
}

std::string fmtSize(std::int64_t n) {
  if (n < 1048576) return fmt::format("{} KB", n / 1024);
  if (n < 1073741824) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  return fmt::format("{:.1f} GB", static_cast<double>(n) / 1073741824.0);
}

}  // namespace lk::connect
