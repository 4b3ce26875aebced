#pragma once
// The main window's remembered frame (position and size): saved in the app's
// configuration folder whenever the user moves or resizes the window, and
// put back at each later showing and launch while it still lies on a
// monitor. These are the pure rules and the file; the GTK side reads the
// monitors and moves the window.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lk::shell {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// The saved form: "x y width height" in decimal on one line.
std::string formatFrame(const Rect& frame);
// nullopt for anything but that form with a positive size (at most 100000
// points each way, coordinates within ±100000).
std::optional<Rect> parseFrame(std::string_view text);

// Whether the frame lies wholly on one of the monitors. A frame saved on a
// monitor that has since gone, or on a larger screen, does not.
bool frameFits(const Rect& frame, const std::vector<Rect>& monitors);

// The file: configDir + "/LarkspanConnect/window-frame".
std::string frameFile(const std::string& configDir);
// The saved frame; nullopt when the file is missing, too large or malformed.
std::optional<Rect> loadFrame(const std::string& file);
// Writes the file whole (0600; the folder is made 0700 when missing).
Error saveFrame(const std::string& file, const Rect& frame);

}  // namespace lk::shell
