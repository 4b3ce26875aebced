#pragma once
// The app's data folder: LARKSPAN_CONNECT_DIR when non-empty, else the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config) + "LarkspanConnect".
#include <string>

namespace lk::connect {

std::string computeDataDir();

// The process-wide data folder, fixed at start-up (empty before).
const std::string& dataDir();
void setDataDir(std::string dir);

}  // namespace lk::connect
