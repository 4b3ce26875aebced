#include "connect/update/restart.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "base/thread_start.h"

extern char** environ;

namespace lk::connect {

Error startUpdated(const std::string& exe) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string path = exe;
  std::string flag = "--updated";
  char* argv[] = {path.data(), flag.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::Errno(rc, "start", exe);
  // Reaped here should this process outlive it (the restart failed early).
  // Left running on purpose: this process ends 300 ms later while the new
  // program runs on. It holds only the child's ID and calls only waitpid.
  auto reaper = startThread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  // Without it the new program, should it end first, waits unreaped only
  // until this process ends.
  if (reaper.ok()) reaper->detach();
  return {};
}

}  // namespace lk::connect
