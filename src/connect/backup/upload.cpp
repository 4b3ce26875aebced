/*
 * Sends one backup file in fixed-size chunks. bkUpload checks the opened file against its scan
 * record and gives it a fresh random upload ID. It then reads each chunk with readAt into the
 * connection's reused buffer and posts it through UploadConn::up with the query from uploadQuery.
 * Offline and uploadGap answers are retried with growing waits, and any other error ends the file.
 * A last stat after the final chunk catches a file that changed while it was being sent.
 */
#include "connect/backup/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>

#include "base/encoding.h"

namespace lk::connect {
namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errorMember(const std::string& body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return {};
  const json::Value* e = json::member(*v, "error");
  if (!e || !e->is_string()) return {};
  return e->get<std::string>();
}

bool retryable(const CallError& e) {
  const lkErr* l = e.lk();
  // These are the only codes bkUpload retries; every other error ends the file at once.
  return l && (l->Code == "offline" || l->Code == "uploadGap");
}

// Reads exactly n bytes at off; a file that ends sooner is an error.
Error readAt(int fd, char* dst, std::size_t n, std::int64_t off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(off + static_cast<std::int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(errno, "read");
    }
    if (r == 0) return Error::New("unexpected EOF");
    got += static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace

std::int64_t chunkCount(std::int64_t size) {
  // An empty file still counts as one chunk, so it is posted once with no bytes; a size of
  // kChunkSize+1 gives 2.
  if (size <= 0) return 1;
  return (size + kChunkSize - 1) / kChunkSize;
}

std::string uploadID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no weaker fallback for the random source
  return hexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

http::Query uploadQuery(const bkItem& it, const std::string& id, std::int64_t idx, std::int64_t n) {
  return http::Query{{"cs", {std::to_string(kChunkSize)}}, {"id", {id}},
                     {"idx", {std::to_string(idx)}},       {"m", {std::to_string(it.M)}},
                     {"n", {std::to_string(n)}},           {"p", {it.P}},
                     {"total", {std::to_string(it.S)}}};
}

CallError UploadConn::up(const std::string& base, const std::string& key, const http::Query& q,
                         std::string_view chunk) {
  http::Headers h{{"Content-Type", "application/octet-stream"}, {"X-LK", "1"}};
  if (!key.empty()) h.emplace_back("X-LK-PcBk", key);
  http::HttpOptions opt;
  opt.timeout = kHomeCallTimeout;
  opt.maxBody = kHomeCallMaxBody;
  auto r = session_.send("POST", base + "/rapi/pcbk/up?" + http::formEncode(q), h, chunk, opt);
  // Getting no response counts as "offline" with status 0, which retryable lets through for
  // another try.
  if (!r) return lkErr{"offline", 0};
  std::string errText = errorMember(r->body);
  // A redirect is not followed on a kept connection: the chunk did not reach
  // its route, so it must not count as taken.
  if (!errText.empty() || r->status >= 300) return lkErr{lkErrWord(errText, r->status), r->status};
  return {};
}

CallError bkUpload(UploadConn& conn, const std::string& base, const std::string& key,
                   const std::function<void(std::int64_t)>& progress, const std::function<bool(Duration)>& wait,
                   const bkItem& it) {
  Fd f;
  // Not through a link, and never waiting on a pipe that replaced the file.
  f.fd = ::open(it.full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (f.fd < 0) return Error::Errno(errno, "open", it.full);
  struct stat st;
  // The check goes through the open descriptor, so it sees the same file the reads will see.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != it.S || st.st_mtim.tv_sec != it.M) {
    return Error::New("changed");
  }
  const std::string id = uploadID();
  const std::int64_t n = chunkCount(it.S);
  std::vector<char>& buf = conn.buffer();
  // The buffer only grows, up to this file's largest chunk, and stays on the connection for later
  // files.
  const std::size_t want = static_cast<std::size_t>(std::min(it.S, kChunkSize));
  if (buf.size() < want) buf.resize(want);

  for (std::int64_t idx = 0; idx < n; ++idx) {
    const std::int64_t off = idx * kChunkSize;
    const std::size_t len = static_cast<std::size_t>(std::min(kChunkSize, it.S - off));
    if (len > 0) {
      if (Error e = readAt(f.fd, buf.data(), len, off)) return e;
    }
    const http::Query q = uploadQuery(it, id, idx, n);
    CallError last;
    for (int tries = 0;; ++tries) {
      last = conn.up(base, key, q, std::string_view(buf.data(), len));
      if (!last) break;
      if (!retryable(last)) return last;
      // Waits 2, 5, 8, … seconds. It gives up with the last error once kChunkTries posts have
      // failed or the wait returns false.
      const bool goOn = wait(std::chrono::seconds(2 + 3 * tries));
      if (tries + 1 >= kChunkTries || !goOn) return last;
    }
    // Progress counts bytes only for chunks the server accepted.
    progress(static_cast<std::int64_t>(len));
  }
  struct stat after;
  // This stat follows links, and a failed stat does not mark the file as changed.
  if (::stat(it.full.c_str(), &after) == 0 && (after.st_size != it.S || after.st_mtim.tv_sec != it.M)) {
    return Error::New("changed");
  }
  return {};
}

}  // namespace lk::connect
