#include "platform/open_url.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "base/text.h"

extern char** environ;

namespace lk::platform {

bool openableURL(const std::string& url) {
  if (url.empty() || url[0] == '-') return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  std::string lower = asciiLower(url.substr(0, 16));
  return hasPrefix(lower, "http://") || hasPrefix(lower, "https://") || hasPrefix(lower, "lkconnect://");
}

Error openURL(const std::string& url) {
  if (!openableURL(url)) return Error::New("refusing to open " + quote(url));
  char prog[] = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog, arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return Error::Errno(rc, "spawn", "xdg-open");
  // Reap it in the background so it never lingers as a zombie.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace lk::platform
