/*
 * Creates and removes the desktop's start-at-login entry. autostartEntryPath picks the file, and
 * autostartExec turns an absolute executable path into an escaped Exec value. writeAutostartEntry
 * combines the two, makes the folder and writes the whole text in one atomic write;
 * removeAutostartEntry deletes the same path. selfExecutable reads the running program's path once
 * and keeps it for the life of the process.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/files.h"

namespace lk::platform {

std::string autostartEntryPath() {
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  // The base-directory rules ignore relative values.
  if (cfg && cfg[0] == '/') return joinPath(joinPath(cfg, "autostart"), "larkspan-connect.desktop");
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return joinPath(joinPath(joinPath(home, ".config"), "autostart"), "larkspan-connect.desktop");
  return "";
}

Result<std::string> autostartExec(const std::string& exe) {
  if (exe.empty() || exe[0] != '/') return Error::New("not an absolute path");
  std::string quoted = "\"";
  for (unsigned char c : exe) {
    if (c < 0x20 || c == 0x7f) return Error::New("control character in path");
    // Inside the double quotes these four characters get a backslash, and '%' is doubled. For
    // example, /opt/a$b becomes "/opt/a\$b" at this stage.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += static_cast<char>(c);
  }
  quoted += "\" --background";
  // String-value escaping applies on top of the argument quoting.
  std::string value;
  for (char c : quoted) {
    // Second pass: every backslash is doubled, including those added above. So the "\$" from the
    // first pass is written to the file as "\\$".
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

Error writeAutostartEntry(const std::string& exe) {
  std::string file = autostartEntryPath();
  // Without an absolute config or home folder nothing is written.
  if (file.empty()) return Error::New("no home folder");
  auto exec = autostartExec(exe);
  if (!exec) return exec.error();
  if (Error e = mkdirAll(dirName(file), 0700)) return e;
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Larkspan Connect\n"
      "Exec=" + *exec + "\n"
      "Icon=go-home\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  (void)removeStaleTemps(file);  // copies from writes that never finished
  return writeFileAtomic(file, text);
}

Error removeAutostartEntry() {
  std::string file = autostartEntryPath();
  if (file.empty()) return {};
  // A missing file counts as removed, so removing twice succeeds.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return Error::New(std::string("remove ") + file + ": " + std::strerror(errno));
}

const std::string& selfExecutable() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from n. Any failure leaves the cached
    // path empty for the whole process.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }();
  return path;
}

}  // namespace lk::platform
