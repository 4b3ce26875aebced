#pragma once
// The app's wrappers around the shell's native operations.
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/shell.h"

namespace lk::connect {

// The page's root address.
inline constexpr const char* kPageRoot = "lkconnect://app/";
// The app has a window of its own (shown through the shell).
inline constexpr bool hasOwnWindow = true;

// The process-wide shell, set once at start-up before any task runs.
void setShell(std::shared_ptr<shell::Shell> s);
shell::Shell& nativeShell();

// Shows the window at a page address; returns at once.
void showPanel(const std::string& url);
// The folder the user chose, empty when cancelled; blocks until answered.
std::string pickFolder();
// Moves a file to the Trash: the error "trash" on failure.
Error trashFile(const std::string& path);
// Keeps the computer awake until the returned function is called (only its
// first call counts).
std::function<void()> keepAwake();
// Whether the current network is metered.
bool metered();

}  // namespace lk::connect
