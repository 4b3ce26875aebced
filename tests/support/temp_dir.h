#pragma once
// A temporary folder removed with everything in it when the test ends.
#include <string>

namespace lk::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for test set-up.
std::string readAll(const std::string& path);
void writeAll(const std::string& path, const std::string& data);

}  // namespace lk::test
