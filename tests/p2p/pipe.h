#pragma once
// An in-memory byte pipe for codec tests: two ends, each reading what the
// other wrote. Reads block until data arrives or the other end closes.
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "p2p/stream_io.h"

namespace lk::p2p::testing {

class Pipe {
 public:
  struct Half {
    std::mutex mu;
    std::condition_variable cv;
    Bytes data;
    bool closed = false;
  };
  Pipe() : ab_(std::make_shared<Half>()), ba_(std::make_shared<Half>()) {}
  ByteIO a() { return end(ba_, ab_); }
  ByteIO b() { return end(ab_, ba_); }
  void closeA() { close(ab_); }
  void closeB() { close(ba_); }

 private:
  static void close(const std::shared_ptr<Half>& h) {
    std::lock_guard<std::mutex> l(h->mu);
    h->closed = true;
    h->cv.notify_all();
  }
  static ByteIO end(std::shared_ptr<Half> in, std::shared_ptr<Half> out) {
    return ByteIO{[in](std::uint8_t* buf, std::size_t n) -> Result<std::size_t> {
                    std::unique_lock<std::mutex> l(in->mu);
                    in->cv.wait(l, [&] { return !in->data.empty() || in->closed; });
                    std::size_t k = std::min(n, in->data.size());
                    std::memcpy(buf, in->data.data(), k);
                    in->data.erase(0, k);
                    return k;
                  },
                  [out](ByteView d) -> Error {
                    std::lock_guard<std::mutex> l(out->mu);
                    if (out->closed) return Error::New("closed pipe");
                    out->data.append(d);
                    out->cv.notify_all();
                    return {};
                  }};
  }
  std::shared_ptr<Half> ab_, ba_;
};

// A ByteIO that reads from fixed bytes and records what is written.
struct Script {
  explicit Script(Bytes in) : input(std::move(in)) {}
  Bytes input;
  Bytes written;
  std::size_t pos = 0;
  ByteIO io() {
    return ByteIO{[this](std::uint8_t* buf, std::size_t n) -> Result<std::size_t> {
                    std::size_t k = std::min(n, input.size() - pos);
                    std::memcpy(buf, input.data() + pos, k);
                    pos += k;
                    return k;
                  },
                  [this](ByteView d) -> Error {
                    written.append(d);
                    return {};
                  }};
  }
};

}  // namespace lk::p2p::testing
