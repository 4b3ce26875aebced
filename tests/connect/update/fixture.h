#pragma once
// What the update tests share: a signing key made for the test, ZIP packages
// built in memory, and a small HTTP server of files.
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lk::test {

// An Ed25519 key pair made for one test.
class TestKey {
 public:
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  const std::string& publicB64() const { return pub_; }
  // Padded standard Base64 of the signature over the exact bytes.
  std::string sign(std::string_view data) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
  std::string pub_;
};

struct ZipEntry {
  std::string name;
  std::string data;                // a link's target for S_IFLNK
  mode_t mode = S_IFREG | 0644;    // type and permission bits, stored as a Unix entry
};
// A ZIP archive of the entries (stored, not compressed), as bytes.
std::string makeZip(const std::vector<ZipEntry>& entries);

// Serves GET requests for fixed paths over HTTP/1.1 on 127.0.0.1, one
// connection at a time; unknown paths get 404. Stops with the object.
class FileServer {
 public:
  FileServer();
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& path, std::string body, int status = 200);
  void remove(const std::string& path);
  // Paths requested so far, in order, and the User-Agent and Cache-Control
  // headers of the last request.
  std::vector<std::string> requested();
  std::string lastUserAgent();
  std::string lastCacheControl();
  void clearLog();

 private:
  void run();
  void serve(int fd);

  struct File {
    int status;
    std::string body;
  };
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::string, File> files_;
  std::vector<std::string> requested_;
  std::string userAgent_, cacheControl_;
  std::thread thread_;
};

// A signed list with its signature file at base + "/download/" + prefix.
void publishList(FileServer& srv, const TestKey& key, const std::string& prefix, const std::string& listJson);

}  // namespace lk::test
