#pragma once
// The app's one updater, set up by start-up from the build settings,
// LARKSPAN_UPDATE_BASE and the running program's path.
#include <string>

#include "connect/app/api.h"

namespace lk::connect {

class Updater;

// Replaces the built-in public key that verifies the lists. Only test
// programs call it, before start-up.
void setUpdatePublicKey(std::string keyB64);

// Takes the program's path (once: it changes when an install moves the
// folder), makes the updater with "channel.json" in the data folder and gives
// the page its update view and action. A copy started with "--updated"
// removes the previous install's leftovers here.
void updPrepare(const std::string& dataDir, bool updated, ApiHooks& hooks);

// A copy started with "--updated" removes the leftovers once more when it
// holds the port and the desktop's instance: the old copy may still have
// been ending at the first removal.
void updCleanAgain();

// Teaches the rows saved in "channel.json" to the version labels, then starts
// the check loop unless LARKSPAN_NO_UPDATE_CHECK is set.
void updStart();
// Stops the check loop and joins its thread.
void updStop();

// The updater made by updPrepare (null before).
Updater* appUpdater();

}  // namespace lk::connect
