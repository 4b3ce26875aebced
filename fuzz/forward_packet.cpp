// Framed UDP packets from a peer: each payload must be the bytes that followed
// its header, never larger than the buffer, and must frame back to the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "talvocore/forward/protocols.h"
#include "talvocore/forward/udp_packet.h"

using namespace lk;
using namespace lk::forward;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a smaller buffer now and then, to reach the
  // larger-than-buffer refusal.
  std::size_t bufSize = data[0] < 16 ? std::size_t{data[0]} * 64 : kMaxUDPPayload;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t pos = 0;
  ReadFn read = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    std::size_t k = std::min({n, in.size() - pos, std::size_t{1000}});
    std::memcpy(buf, in.data() + pos, k);
    pos += k;
    return k;
  };
  std::vector<char> buf(bufSize);
  std::string reframed;
  WriteFn sink = [&](const char* b, std::size_t n) -> Result<std::size_t> {
    reframed.append(b, n);
    return n;
  };
  for (;;) {
    std::size_t start = pos;
    Result<std::string_view> p = readPacket(read, buf);
    if (!p.ok()) break;
    if (p->empty() || p->size() > bufSize || p->size() > kMaxUDPPayload) std::abort();
    if (pos - start != 2 + p->size() || *p != in.substr(start + 2, p->size())) std::abort();
    if (writePacket(sink, *p)) std::abort();
  }
  if (in.substr(0, reframed.size()) != reframed) std::abort();
  return 0;
}
