#include "talvocore/core/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace lk::core {
namespace {

constexpr const char* kFileName = "identity.json";
// An 8192-bit RSA key is under 7 KiB of base64; anything far beyond is not ours.
constexpr std::size_t kMaxFileBytes = 1u << 20;

Error broken(std::string_view what, const Error& cause) {
  return Error::Wrap(format("{}: {}: {}", errBrokenIdentity().message(), what, cause.message()), errBrokenIdentity());
}

Result<p2p::PrivateKey> load(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::Errno(errno, "stat", path);
  if (st.st_mode & 0077)
    return Error::New(format("identity file {} is accessible to other users (expected 0600)", path));
  auto data = readFile(path, kMaxFileBytes);
  if (!data) return data.error();
  auto doc = json::parse(*data);
  if (!doc) return broken("decode identity", doc.error());
  std::string b64;
  if (!doc->is_null()) {
    if (!doc->is_object())
      return broken("decode identity",
                    Error::New(format("json: cannot unmarshal {} into an identity record", json::typeName(*doc))));
    if (auto e = json::getString(*doc, "private_key", b64)) return broken("decode identity", e);
  }
  auto raw = base64StdDecode(b64);
  if (!raw) return broken("decode private key", raw.error());
  auto key = p2p::unmarshalPrivateKey(*raw);
  if (!key) return broken("unmarshal private key", key.error());
  return key;
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(errno, "write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes text to a fresh temporary file: any stale file of that name is
// removed first and the new one is created exclusively, without following a
// link, so its mode is always 0600 and the key never lands elsewhere.
Error writeTemp(const std::string& tmp, std::string_view text) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Error::Errno(errno, "remove", tmp);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Errno(errno, "open", tmp);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = Error::Errno(errno, "chmod", tmp);
  if (!err) err = writeAll(fd, text);
  if (!err && ::fsync(fd) != 0) err = Error::Errno(errno, "sync", tmp);
  if (::close(fd) != 0 && !err) err = Error::Errno(errno, "close", tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Puts tmp in place as path without ever replacing an existing file: a hard
// link, or, where links are not supported, a rename that refuses to overwrite.
Error linkIntoPlace(const std::string& tmp, const std::string& path) {
  int rc;
  do rc = ::link(tmp.c_str(), path.c_str());
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  const int linkErrno = errno;
  Error err = Error::Errno(linkErrno, "link", path);
  if (linkErrno != EEXIST && !exists(path)) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
    err = Error::Errno(errno, "rename", path);
  }
  return err;
}

// Removes "identity.json.tmp-PID" files of processes that no longer run:
// a write that was cut short leaves a copy of a key that was never used.
void removeDeadWritersTemps(const std::string& path) {
  const std::string dir = dirName(path);
  const std::string prefix = baseName(path) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix || name.size() == prefix.size() || name.size() > prefix.size() + 9)
      continue;
    std::string_view digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (pid == ::getpid() || (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH))) continue;
    (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

const Error& errBrokenIdentity() {
  static const Error e = Error::Marker("broken identity file");
  return e;
}

Result<p2p::PrivateKey> LoadOrCreateIdentity(const std::string& stateDir) { return LoadOrCreateIdentity(stateDir, {}); }

Result<p2p::PrivateKey> LoadOrCreateIdentity(const std::string& stateDir, const IdentityHook& beforeLink) {
  if (auto e = mkdirAll(stateDir, 0700)) return wrapf("create state directory", e);
  const std::string path = joinPath(stateDir, kFileName);
  removeDeadWritersTemps(path);
  auto loaded = load(path);
  if (loaded) return loaded;
  if (loaded.error().Is(errBrokenIdentity())) {
    (void)setAside(path);
  } else if (!loaded.error().isNotExist()) {
    return loaded.error();
  }

  auto key = p2p::generateEd25519();
  if (!key) return key.error();
  json::Value rec = json::Value::object();
  rec["private_key"] = base64StdEncode(key->marshal());
  const std::string text = json::encode(rec) + "\n";

  const std::string tmp = format("{}.tmp-{}", path, ::getpid());
  if (auto e = writeTemp(tmp, text)) return e;
  if (beforeLink) beforeLink(path);
  Error err = linkIntoPlace(tmp, path);
  ::unlink(tmp.c_str());
  if (err.isExist()) return load(path);  // another process created it first
  if (err) return err;
  (void)fsyncDir(stateDir);
  return key;
}

}  // namespace lk::core
