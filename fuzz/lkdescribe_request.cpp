// Request lines of the describer: parsing, the reply with whatever `id` came
// in, and the text rules on arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "lkdescribe/lang_check.h"
#include "lkdescribe/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lk::lkdescribe;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto r = parseRequest(line)) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["err"] = "load";
    reply["ms"] = 0;
    // Every parsed request can be answered, and the answer is one JSON
    // object that holds the id as sent.
    std::FILE* out = std::tmpfile();
    if (!out || !emit(out, reply, r->id)) __builtin_trap();
    std::rewind(out);
    std::string text(size * 3 + 64, '\0');  // a malformed byte grows to U+FFFD
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    if (text.empty() || text.back() != '\n') __builtin_trap();
    auto back = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!back.is_object() || back["err"] != "load" || !back.contains("id")) __builtin_trap();
    if (back["id"] != nlohmann::ordered_json::parse(r->id, nullptr, false)) __builtin_trap();
    (void)requestLanguage(r->lang, {});
  }
  std::string s(line);
  (void)langOK(s, "ja-JP");
  (void)tagLine({s}, {s}, {s});
  return 0;
}
