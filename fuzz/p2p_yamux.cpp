// yamux frames from a peer, fed to a session until it ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "p2p/yamux.h"

using namespace lk;
using namespace lk::p2p;

namespace {
// Gives the input, then the end of the stream; swallows what the session writes.
class ScriptRaw : public RawStream {
 public:
  explicit ScriptRaw(Bytes in) : in_(std::move(in)) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    std::lock_guard<std::mutex> l(mu_);
    std::size_t n = std::min(len, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Write(const std::uint8_t*, std::size_t) override { return {}; }
  Error CloseWrite() override { return {}; }
  void CloseRead() override {}
  void Reset() override {}
  void SetReadDeadline(MonoTime) override {}
  void SetWriteDeadline(MonoTime) override {}

 private:
  std::mutex mu_;
  Bytes in_;
  std::size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; at + yamux::kHeaderSize <= in.size(); at += yamux::kHeaderSize) {
    auto h = yamux::decodeHeader(ByteView(in).substr(at));
    if (h.ok() && yamux::encodeHeader(*h) != in.substr(at, yamux::kHeaderSize)) std::abort();
  }
  TaskGroup tasks(1);
  auto s = yamux::Session::Start(std::make_shared<ScriptRaw>(in), size % 2 == 0, tasks);
  if (!s.ok()) std::abort();
  // Drain what the peer opened, then wait for the reader to finish.
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(2));
  while (true) {
    auto st = (*s)->Accept(ctx);
    if (!st.ok()) break;
    std::uint8_t buf[512];
    (*st)->SetReadDeadline(std::chrono::steady_clock::now());
    (void)(*st)->Read(buf, sizeof buf);
  }
  (*s)->Close();
  tasks.close();
  return 0;
}
