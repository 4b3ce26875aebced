#pragma once
// The desktop shell: a GtkApplication that owns the session's single
// instance, its main menu, one window with a web view showing the page
// through the "lkconnect" scheme (its frame kept between showings and
// launches), a status icon with Open and Quit, the folder panel, and the
// desktop's Trash, autostart entry, sleep inhibitor and metered network. GTK and WebKit stay inside this folder's .cpp files.
//
// Threads: everything GTK runs on the main thread, in lkRunApp's loop; the
// native operations hop there themselves and may be called from any thread.
// Page requests are served on a worker pool and answered on the main thread.
#include <memory>

#include "shell/shell.h"

namespace lk::shell {

class GtkShell : public Shell {
 public:
  // A shell when a display can be opened (DISPLAY or WAYLAND_DISPLAY set and
  // GTK starts), else nullptr. Call on the main thread, before any other.
  static std::shared_ptr<GtkShell> create();
  ~GtkShell() override;

  bool lkClaimInstance(const std::string& link, bool updated, bool background) override;
  void lkRunApp(Exports& app) override;
  void lkShowWindow(const std::string& url) override;
  std::optional<std::string> lkPickFolder() override;
  std::optional<std::string> lkLoginItem(bool on) override;
  bool lkTrash(const std::string& path) override;
  void lkActivity(bool begin) override;
  bool lkIsExpensive() override;
  int lkLaunchState() override;
  bool hasFolderPicker() const override { return true; }

  struct Impl;

 private:
  GtkShell();
  std::unique_ptr<Impl> impl_;
};

}  // namespace lk::shell
