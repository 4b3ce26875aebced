// JSON reading and writing: first-value parsing, the streaming reader and the
// encoder must agree with each other and never fail on what they produced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"

using namespace lk;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    auto r = utf8::decode(s);
    if (r.r == utf8::kRuneError && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader's chunk size; the rest is the input.
  std::size_t chunk = data[0] % 7 + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t used = 0;
  auto first = json::parseFirst(text, &used);
  auto whole = json::parse(text);
  if (whole.ok()) check(first.ok());

  // The streaming reader sees the same value, and hands back what follows it.
  std::size_t pos = 0;
  auto read = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    std::size_t k = std::min({n, chunk, text.size() - pos});
    text.copy(buf, k, pos);
    pos += k;
    return k;
  };
  std::string leftover;
  auto streamed = json::readFirstValue(read, text.size() + 1, &leftover);
  check(streamed.ok() == first.ok());

  if (first.ok()) {
    check(used <= text.size());
    // Only bytes already read come back, never more than the input held.
    check(text.substr(used).substr(0, leftover.size()) == leftover);
    std::string enc = json::encode(*first);
    check(json::encode(*streamed) == enc);
    // What the encoder writes reads back to the same value, in both layouts
    // (compared as values: "-0" reads back as the integer 0).
    auto again = json::parse(enc);
    check(again.ok());
    check(*again == *first);
    json::EncodeOptions ind;
    ind.indent = 2;
    auto indented = json::parse(json::encode(*first, ind));
    check(indented.ok());
    check(*indented == *first);
  }

  // Any string survives quoting: valid text exactly.
  std::string s(text);
  auto q = json::parse(json::quoteString(s));
  check(q.ok() && q->is_string());
  if (validUTF8(s)) check(q->get<std::string>() == s);
  return 0;
}
