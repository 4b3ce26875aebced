#pragma once
// Starting a program whose life is bound to the app's: the kernel sends it
// SIGKILL when the app ends, whichever way it ends (a quit or an update's
// exit with _exit, a crash, SIGKILL), so a multi-GB model server never
// outlives the app, and the next copy of the app never finds one running.
//
// The parent-death signal is tied by Linux to the thread that forked the
// child, not to the process: a child forked on a pass's thread would be
// killed when that thread ends. So every bound child is forked by one spawner
// thread that lives as long as the process; the caller waits for the program
// to be started. The child arms the signal and then checks that its parent is
// still the app, so an app that ends during the start leaves nothing behind.
//
// Threads: callable from any thread; starts are served one at a time. The
// spawner thread starts on first use; it is stopped and joined when the
// process exits normally (its bound children end with it then).
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace lk::connect {

// The standard streams of a bound child: a descriptor it gets a copy of (the
// caller keeps and closes its own), or -1 for /dev/null.
struct BoundStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts argv[0] (a path; never searched in PATH) with the app's environment,
// in cwd (empty: the app's folder), with SIGPIPE at its default and no signal
// blocked. The error is "fork/exec <argv[0]>: <reason>", also when the
// program cannot be run.
Result<pid_t> spawnBound(const std::vector<std::string>& argv, const BoundStdio& stdio, const std::string& cwd);

}  // namespace lk::connect
