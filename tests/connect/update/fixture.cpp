/*
 * Builds the shared update-test fixtures: an Ed25519 key that signs bytes into padded Base64, ZIP
 * archives assembled in memory with libzip, and a loopback HTTP server that answers from a
 * path-to-answer map. The server binds a free port and starts one thread that polls the listening
 * socket beside an eventfd. The destructor writes to that eventfd, which ends the thread. Each
 * connection is read up to the end of its headers, logged under the mutex, answered and closed.
 * publishList puts a list and its signature side by side on the server.
 */
#include "connect/update/fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <stdexcept>

#include "base/encoding.h"
#include "base/text.h"

namespace lk::test {

TestKey::TestKey() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k) != 1) throw std::runtime_error("keygen");
  EVP_PKEY_CTX_free(ctx);
  key_ = k;
  // Ed25519 public keys are 32 raw bytes; len goes in as the buffer size and comes back as the
  // length written, and that length is what gets encoded into pub_.
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(k, raw, &len);
  pub_ = base64StdEncode(std::string_view(reinterpret_cast<char*>(raw), len));
}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Ed25519 signs the whole message in one pass, so no digest is named; its 64-byte signature fills
// sig exactly.
std::string TestKey::sign(std::string_view data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    throw std::runtime_error("sign");
  EVP_MD_CTX_free(ctx);
  return base64StdEncode(std::string_view(reinterpret_cast<char*>(sig), len));
}

// zip_source_keep adds a reference to out, so the buffer survives zip_close and the finished
// archive can be read back out of it afterwards.
std::string makeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open_from_source");
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    // Only directories skip data; links and devices become file entries, so a link's target
    // travels as its contents.
    if (S_ISDIR(e.mode)) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // With freep 0 the source reads e.data in place, so entries must stay alive until zip_close.
      zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    if (idx < 0) throw std::runtime_error("zip add " + e.name);
    // The Unix mode sits in the upper 16 bits of the external attributes, e.g. S_IFREG | 0755
    // (0100755) becomes 0x81ED0000.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  zip_stat_t st;
  zip_source_stat(out, &st);
  std::string bytes(st.size, '\0');
  zip_source_open(out);
  zip_source_read(out, bytes.data(), st.size);
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// Binding port 0 on loopback lets the kernel pick a free port, and getsockname reads it back, so
// base() names the real port.
FileServer::FileServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("file server listen");
  port_ = ntohs(a.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

// Any nonzero write makes the eventfd readable, and run returns on its next poll; joining before
// closing keeps the thread off closed descriptors.
FileServer::~FileServer() {
  std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
  ::close(listenFd_);
}

void FileServer::put(const std::string& path, std::string body, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[path] = {status, std::move(body)};
}

void FileServer::remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  files_.erase(path);
}

std::vector<std::string> FileServer::requested() {
  std::lock_guard<std::mutex> lock(mu_);
  return requested_;
}
std::string FileServer::lastUserAgent() {
  std::lock_guard<std::mutex> lock(mu_);
  return userAgent_;
}
std::string FileServer::lastCacheControl() {
  std::lock_guard<std::mutex> lock(mu_);
  return cacheControl_;
}
void FileServer::clearLog() {
  std::lock_guard<std::mutex> lock(mu_);
  requested_.clear();
}

// A failed poll retries, and once stop is readable the loop returns even if a connection waits.
void FileServer::run() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

// Gives up silently after 5 seconds without data, on a closed connection, or at 64 KiB.
void FileServer::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // "GET /apps/b.zip HTTP/1.1" gives "/apps/b.zip"; the method is never checked.
  std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  // Matches header names without case and returns the first trimmed value, or an empty string; the
  // scan stops at the blank line that ends the headers.
  auto header = [&](std::string_view name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      std::size_t colon = head.find(':', pos);
      std::size_t end = head.find("\r\n", pos);
      if (colon == std::string::npos || end == std::string::npos || colon > end) break;
      if (equalFoldASCII(head.substr(pos, colon - pos), name))
        return std::string(trimSpace(head.substr(colon + 1, end - colon - 1)));
    }
    return std::string();
  };
  File f{404, "not found"};
  {
    std::lock_guard<std::mutex> lock(mu_);
    requested_.push_back(path);
    userAgent_ = header("User-Agent");
    cacheControl_ = header("Cache-Control");
    if (auto it = files_.find(path); it != files_.end()) f = it->second;
  }
  // Every answer carries its exact length and closes the connection.
  std::string out = "HTTP/1.1 " + std::to_string(f.status) + " X\r\nContent-Length: " +
                    std::to_string(f.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += f.body;
  // send may write less than asked, so the loop resumes at off; MSG_NOSIGNAL turns a client that
  // hung up into an error return rather than SIGPIPE.
  for (std::size_t off = 0; off < out.size();) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// With prefix "beta/" this gives /download/beta/metadata.json; the signature covers exactly
// listJson.
void publishList(FileServer& srv, const TestKey& key, const std::string& prefix, const std::string& listJson) {
  srv.put("/download/" + prefix + "metadata.json", listJson);
  srv.put("/download/" + prefix + "metadata.json.sig", key.sign(listJson) + "\n");
}

}  // namespace lk::test
