// servers.json: whatever decodes encodes, and reads back the same.
#include <cstdint>
#include <string>

#include "connect/common/servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lk::connect;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = decodeServers(text);
  if (!list) return 0;
  // Encodings are compared, not lists: decoding the first encoding must encode back to exactly the
  // same string.
  const std::string once = encodeServers(*list, false);
  auto again = decodeServers(once);
  if (!again || encodeServers(*again, false) != once) __builtin_trap();
  return 0;
}
