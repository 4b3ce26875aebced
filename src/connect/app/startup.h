#pragma once
// Start-up and the process's life: the data folder and log, the first
// argument, local HTTP mode with its hand-over to a running instance, the
// server list, the peer facade, the listener, the first showing of the
// window, and then the shell's event loop.
#include <string>

#include "connect/app/services.h"

namespace lk::connect {

// Runs the app. Returns an exit code only when the app ends before the event
// loop ("--uninstall", a hand-over, a listener that cannot open); otherwise
// the shell keeps the thread until the process ends. loopTimes: the loops'
// waits (a test program of the whole app shortens them).
int runApp(int argc, char** argv, const LoopTimes& loopTimes = {});

// A link from the command line or the desktop's open-URL event: a text of at
// least 11 characters starting "larkspan://" shows the page with "#link=".
void gotLink(const std::string& link);

// Whether the shell reports a login-item launch (asks up to 30 times, 100 ms apart).
bool launchedHidden();

// The page address for a hand-over or a link: the root, or the root with
// "#link=" and the link escaped as a query component.
std::string pageAddressFor(const std::string& arg);
bool isLarkspanLink(const std::string& s);

}  // namespace lk::connect
