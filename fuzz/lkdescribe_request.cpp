// Request lines of the describer: parsing, the reply encoding of whatever
// `id` came in, and the text rules on arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "lkdescribe/lang_check.h"
#include "lkdescribe/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lk::lkdescribe;
  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto r = parseRequest(line)) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["err"] = "load";
    reply["id"] = r->id;
    reply["ms"] = 0;
    // Every parsed request can be answered: its id always encodes.
    if (!emit(sink, reply)) __builtin_trap();
    (void)requestLanguage(r->lang, {});
  }
  std::string s(line);
  (void)langOK(s, "ja-JP");
  (void)tagLine({s}, {s}, {s});
  return 0;
}
