// A home server's answers as the app reads them: the error word of a call,
// and the hello answer.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "connect/link/homecall.h"
#include "raw_responder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lk::connect;
  static fuzz::RawResponder peer;
  if (size == 0) return 0;
  static const int kStatus[] = {200, 201, 204, 400, 403, 404, 500, 502};
  const int status = kStatus[data[0] % 8];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  peer.set("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);

  lk::json::Value out;
  CallError e = lkCall(peer.base(), "", "/rapi/x", {}, CallBody::none(), &out, std::chrono::seconds(3));
  if (e && e.lk() && e.lk()->Code.empty()) __builtin_trap();  // a failure always has its word
  if (status >= 400 && !e) __builtin_trap();

  helloReply hello;
  (void)getJSON(peer.base() + "/rapi/hello", hello, std::chrono::seconds(3));
  if (auto v = lk::json::parse(body)) (void)fromJSON(*v, hello);
  if (lkErrWord(body, status).empty()) __builtin_trap();
  return 0;
}
