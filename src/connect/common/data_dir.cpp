/*
 * Works out and holds the app's data folder. computeDataDir reads the environment, and setDataDir
 * stores the chosen folder for dataDir to return.
 */
#include "connect/common/data_dir.h"

#include <cstdlib>
#include <mutex>

#include "base/files.h"

namespace lk::connect {
namespace {
std::string& dirSlot() {
  static auto* d = new std::string;  // never destroyed: read by threads until _exit
  return *d;
}
}  // namespace

std::string computeDataDir() {
  const char* env = std::getenv("LARKSPAN_CONNECT_DIR");
  if (env && *env) return env;
  std::string config;
  // A relative XDG_CONFIG_HOME is ignored; with neither variable usable, the result is the bare
  // relative name "LarkspanConnect".
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') {
    config = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    config = joinPath(h, ".config");
  }
  return config.empty() ? std::string("LarkspanConnect") : joinPath(config, "LarkspanConnect");
}

const std::string& dataDir() { return dirSlot(); }
void setDataDir(std::string dir) { dirSlot() = std::move(dir); }

}  // namespace lk::connect
