#pragma once
// The main menu as a GTK program carries it: the application's menu bar
// (shown at the top of the window, or by the desktop when it shows menu bars
// itself) with the application menu (Quit), Edit (Undo, Cut, Copy, Paste,
// Select All) and Window (Close, Minimise), in the user's language, with
// their shortcuts. Quit is the application's "quit" action; the other items
// are actions of the window (below). Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell_text.h"

namespace lk::shell {

// Sets the menu bar and the shortcuts on a registered application.
void installMainMenu(GtkApplication* app, Lang lang);

// The window's actions behind Edit and Window: the editing commands go to the
// page in the web view; Close asks the window to close as its close button
// does, Minimise iconifies it.
void addWindowActions(GtkApplicationWindow* win, WebKitWebView* web);

}  // namespace lk::shell
