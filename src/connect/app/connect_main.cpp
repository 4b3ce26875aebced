#include "connect/app/startup.h"
#include "connect/common/native.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  // The window with a display, the headless shell without one.
  if (auto gtk = lk::shell::GtkShell::create()) lk::connect::setShell(gtk);
  return lk::connect::runApp(argc, argv);
}
