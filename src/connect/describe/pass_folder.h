#pragma once
// The temporary folder of a queue pass: "aifill-" and a random suffix in the
// data folder, holding the frames of the item being described. A pass holds
// a lock on its folder while it runs, so the start-up clean-up removes only
// the folders that no running app uses: those of a pass that ended with its
// process (a quit, an update's exit, a crash). A second instance on the same
// data folder never takes a running pass's frames away.
#include <memory>
#include <string>

#include "base/error.h"

namespace lk::connect {

class PassFolder {
 public:
  // Creates and locks a new folder in dataDir (mode 0700).
  static Result<std::unique_ptr<PassFolder>> make(const std::string& dataDir);
  ~PassFolder();  // remove()
  PassFolder(const PassFolder&) = delete;
  PassFolder& operator=(const PassFolder&) = delete;

  const std::string& path() const { return path_; }
  // Removes the folder with its content, then lets go of the lock; once.
  void remove();

 private:
  PassFolder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Removes the "aifill-*" folders in dataDir that no pass holds.
void removeLeftoverPassFolders(const std::string& dataDir);

}  // namespace lk::connect
