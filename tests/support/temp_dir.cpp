/*
 * Makes a uniquely named temporary folder under TMPDIR, or /tmp when that is unset or empty, and
 * removes it with all its contents on destruction. Errors during removal are collected in an
 * error_code and ignored. The file helpers read or write a whole file in binary mode.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lk::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lktest-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
    // Adding owner read, write and search to each folder lets remove_all list and delete what lies
    // inside.
    if (e.is_directory(ec)) std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                                         std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
  // Any existing content is truncated before writing.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace lk::test
