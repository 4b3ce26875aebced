// The HTTP client reading whatever a server sends back: status line, headers,
// chunked or sized bodies, redirects, cut-off streams.
#include <cstdint>
#include <string>

#include "http/http_client.h"
#include "raw_responder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::RawResponder peer;
  peer.set(std::string(reinterpret_cast<const char*>(data), size));
  lk::http::HttpOptions opt;
  opt.timeout = std::chrono::seconds(3);
  opt.maxBody = 4096;
  auto r = lk::http::httpDo({"POST", peer.base() + "/rapi/x", {{"X-LK", "1"}}, "{}"}, opt);
  if (r) {
    if (r->status < 100 || r->status > 999) __builtin_trap();
    if (r->body.size() > opt.maxBody) __builtin_trap();
  }
  return 0;
}
