#include "quic/stream_buffers.h"

#include <mutex>
#include <vector>

namespace lk::quic {

namespace {
constexpr std::size_t kPoolMax = 1024;  // 64 MiB of idle chunks at most
std::mutex gPoolMu;
std::vector<std::uint8_t*>& Pool() {
  static auto* p = new std::vector<std::uint8_t*>([] {
    std::vector<std::uint8_t*> v;
    v.reserve(kPoolMax);
    return v;
  }());
  return *p;
}
}  // namespace

std::unique_ptr<std::uint8_t[]> GetChunk() {
  {
    std::lock_guard<std::mutex> l(gPoolMu);
    auto& p = Pool();
    if (!p.empty()) {
      std::uint8_t* c = p.back();
      p.pop_back();
      return std::unique_ptr<std::uint8_t[]>(c);
    }
  }
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[ChunkedBuffer::kChunk]);
}

void PutChunk(std::unique_ptr<std::uint8_t[]> c) {
  std::lock_guard<std::mutex> l(gPoolMu);
  auto& p = Pool();
  if (p.size() < kPoolMax) p.push_back(c.release());
}

}  // namespace lk::quic
