#pragma once
// Sending one file to the server in 8 MiB chunks ("/rapi/pcbk/up").
//
// Each worker owns an UploadConn: one kept-alive connection to the server and
// one chunk buffer, reused for every file it sends, so a worker's memory stays
// near one chunk whatever the file sizes. Chunks are read with pread at their
// own offsets and sent without a copy.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "connect/backup/state.h"
#include "connect/link/homecall.h"
#include "http/http_client.h"

namespace lk::connect {

inline constexpr std::int64_t kChunkSize = 8388608;
inline constexpr int kChunkTries = 3;

// Chunks of a file of that size: size / 8 MiB rounded up, at least 1.
std::int64_t chunkCount(std::int64_t size);
// A new upload ID: 16 random bytes as 32 lower-case hexadecimal digits.
std::string uploadID();
// The query of one chunk: p, total, m, id, idx, n, cs.
http::Query uploadQuery(const bkItem& it, const std::string& id, std::int64_t idx, std::int64_t n);

class UploadConn {
 public:
  // One chunk to base + "/rapi/pcbk/up": POST with the marker and the key,
  // the raw bytes as the body. Errors as lkCall gives them; an answer that
  // redirects counts as refused.
  CallError up(const std::string& base, const std::string& key, const http::Query& q, std::string_view chunk);

  std::vector<char>& buffer() { return buf_; }
  http::Session& session() { return session_; }

 private:
  http::Session session_;
  std::vector<char> buf_;
};

// Sends one file: checks that it is still the file the scan saw, then every
// chunk with up to three tries ("offline" and "uploadGap" wait 2, 5, 8 s
// before the next; other words end at once), then checks it again ("changed"
// when it changed meanwhile; a file gone after its last chunk counts as sent).
// progress gets the length of every accepted chunk; wait makes the pauses
// between tries and says false when the run is being stopped.
CallError bkUpload(UploadConn& conn, const std::string& base, const std::string& key,
                   const std::function<void(std::int64_t)>& progress, const std::function<bool(Duration)>& wait,
                   const bkItem& it);

}  // namespace lk::connect
