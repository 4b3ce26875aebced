// The node's state files as they are read at start: "peers.json" and
// "identity.json" with any content. A file that does not parse is set aside
// and the node starts fresh; nothing may crash or read past the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "talvocore/core/identity.h"
#include "talvocore/core/peer_store.h"

namespace {

// One folder for the whole run, removed when the process ends (the name
// outlives every static destructor).
const std::string& stateDir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/lk-fuzz-state-XXXXXX";
    if (!::mkdtemp(tmpl)) __builtin_trap();
    auto* d = new std::string(tmpl);
    std::atexit([] { std::filesystem::remove_all(stateDir()); });
    return d;
  }();
  return *dir;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lk::core;
  if (size == 0) return 0;
  const std::string& dir = stateDir();
  for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
  if (data[0] & 1) {
    writeFile(dir + "/peers.json", data + 1, size - 1);
    auto store = OpenPeerStore(dir);
    if (store) (void)(*store)->List();
  } else {
    writeFile(dir + "/identity.json", data + 1, size - 1);
    auto key = LoadOrCreateIdentity(dir);
    // A file that does not hold a key is replaced by a new one.
    if (!key) __builtin_trap();
  }
  return 0;
}
