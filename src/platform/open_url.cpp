#include "platform/open_url.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/thread_start.h"

extern char** environ;

namespace lk::platform {

bool openableURL(const std::string& url) {
  if (url.empty() || url[0] == '-') return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  std::string lower = asciiLower(url.substr(0, 16));
  return hasPrefix(lower, "http://") || hasPrefix(lower, "https://") || hasPrefix(lower, "lkconnect://");
}

namespace {

// Openers whose reaping thread the system refused: reaped, without waiting,
// at a later opening.
std::mutex unreapedMu;
std::vector<pid_t> unreaped;

void reapFinished() {
  std::lock_guard lk(unreapedMu);
  std::erase_if(unreaped, [](pid_t pid) {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
    }
    return r != 0;  // reaped, or not ours to wait for any more
  });
}

}  // namespace

Error openURL(const std::string& url) {
  if (!openableURL(url)) return Error::New("refusing to open " + quote(url));
  reapFinished();
  char prog[] = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog, arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return Error::Errno(rc, "spawn", "xdg-open");
  // Reap it in the background so it never lingers as a zombie.
  auto reaper = startThread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  if (reaper.ok()) {
    reaper->detach();
  } else {
    std::lock_guard lk(unreapedMu);
    unreaped.push_back(pid);
  }
  return {};
}

}  // namespace lk::platform
