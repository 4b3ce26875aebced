/*
 * Decides whether the machine runs on mains power by reading each entry of a power-supply folder.
 * A Mains or USB entry whose online attribute is "1" marks mains as present, and a Battery entry
 * whose status is "Discharging" marks a discharge.
 */
#include "connect/describe/power.h"

#include <dirent.h>

#include "base/files.h"
#include "base/text.h"

namespace lk::connect {
namespace {

// Reads at most 256 bytes and trims spaces; a missing or unreadable attribute gives "", which
// matches no type or state.
std::string attr(const std::string& dir, const char* name) {
  auto v = readFile(joinPath(dir, name), 256);
  return v ? std::string(trimSpace(*v)) : std::string();
}

}  // namespace

bool onACFrom(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return true;
  bool discharging = false, mainsOnline = false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string dir = joinPath(folder, name);
    const std::string type = attr(dir, "type");
    if (type == "Mains" || type == "USB") {
      if (attr(dir, "online") == "1") mainsOnline = true;
    } else if (type == "Battery") {
      if (attr(dir, "status") == "Discharging") discharging = true;
    }
  }
  ::closedir(d);
  // Battery only when a battery discharges with no online mains: a discharging laptop plugged into
  // an online USB supply still counts as mains.
  return !(discharging && !mainsOnline);
}

bool onAC() { return onACFrom("/sys/class/power_supply"); }

}  // namespace lk::connect
