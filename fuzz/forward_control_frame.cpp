// Control messages from a peer: the reader must stay within 4 + 4096 bytes,
// and whatever it accepts must write and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "talvocore/forward/control_frame.h"
#include "talvocore/forward/protocols.h"

using namespace lk;
using namespace lk::forward;

namespace {

// Hands out the input in pieces whose sizes come from the input's first byte,
// so that short reads are exercised too.
struct Source {
  std::string_view data;
  std::size_t piece;
  std::size_t pos = 0;
  ReadFn fn() {
    return [this](char* buf, std::size_t n) -> Result<std::size_t> {
      std::size_t k = std::min({n, piece, data.size() - pos});
      std::memcpy(buf, data.data() + pos, k);
      pos += k;
      return k;
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Source src{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), static_cast<std::size_t>(data[0] % 16) + 1};
  Result<controlFrame> frame = readControl(src.fn());
  if (src.pos > 4 + kMaxControlFrameSize) std::abort();
  if (!frame.ok()) return 0;
  if (frame->Version != 1) std::abort();

  std::string out;
  WriteFn sink = [&](const char* b, std::size_t n) -> Result<std::size_t> {
    out.append(b, n);
    return n;
  };
  if (writeControl(sink, *frame)) return 0;  // escaping can push it past 4096
  Source again{out, 4096};
  Result<controlFrame> back = readControl(again.fn());
  if (!back.ok() || !(*back == *frame) || again.pos != out.size()) std::abort();
  return 0;
}
