/*
 * Test doubles for byte streams. Pipe and rawPipe join two ends through a pair of shared Half
 * buffers, one per direction: each end reads one Half and writes the other. A reader waits on its
 * Half's condition variable until data is present or the Half is closed, then takes up to the
 * requested count. So a read may return fewer bytes than asked, and it returns 0 once the Half is
 * closed and drained. Script replays fixed input and records writes. RawPipeEnd adds a read
 * deadline, kept under its own mutex, and a Reset that closes both directions.
 */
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
  // One direction of a pipe: writers append to data and notify cv, and once closed is set further
  // writes into this Half fail with "closed pipe".
  struct Half {
    std::mutex mu;
    std::condition_variable cv;
    Bytes data;
    bool closed = false;
  };
  Pipe() : ab_(std::make_shared<Half>()), ba_(std::make_shared<Half>()) {}
  // a() reads ba_, which b() writes, and writes ab_, which b() reads; closeA closes ab_, so b()'s
  // reads end after the buffered bytes.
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
                    // Closing does not drop buffered data, so pending bytes are delivered before a
                    // read returns 0 on a closed, empty Half.
                    in->cv.wait(l, [&] { return !in->data.empty() || in->closed; });
                    std::size_t k = std::min(n, in->data.size());
                    std::memcpy(buf, in->data.data(), k);
                    // Erasing only the consumed prefix keeps the rest for the next read.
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
    // The lambdas capture this, so the Script must outlive the ByteIO it returns.
    return ByteIO{[this](std::uint8_t* buf, std::size_t n) -> Result<std::size_t> {
                    // pos never passes input.size(), so once input is spent every read returns 0.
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

#include "p2p/raw_stream.h"

namespace lk::p2p::testing {

// Two connected RawStreams in memory, with deadlines.
class RawPipeEnd : public RawStream {
 public:
  RawPipeEnd(std::shared_ptr<Pipe::Half> in, std::shared_ptr<Pipe::Half> out) : in_(std::move(in)), out_(std::move(out)) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t n) override {
    std::unique_lock<std::mutex> l(in_->mu);
    auto ready = [&] { return !in_->data.empty() || in_->closed; };
    // The deadline is copied under dmu_ before waiting; a default MonoTime means no deadline, and
    // the read then waits without limit.
    MonoTime dl;
    {
      std::lock_guard<std::mutex> g(dmu_);
      dl = readDeadline_;
    }
    if (dl == MonoTime{})
      in_->cv.wait(l, ready);
    else if (!in_->cv.wait_until(l, dl, ready))
      return errStreamDeadline();
    std::size_t k = std::min(n, in_->data.size());
    std::memcpy(buf, in_->data.data(), k);
    in_->data.erase(0, k);
    return k;
  }
  Error Write(const std::uint8_t* d, std::size_t n) override {
    std::lock_guard<std::mutex> l(out_->mu);
    if (out_->closed) return Error::New("closed pipe");
    out_->data.append(reinterpret_cast<const char*>(d), n);
    out_->cv.notify_all();
    return {};
  }
  Error CloseWrite() override {
    std::lock_guard<std::mutex> l(out_->mu);
    out_->closed = true;
    out_->cv.notify_all();
    return {};
  }
  void CloseRead() override {}
  void Reset() override {
    // Closes the outgoing Half, then the incoming one, so the peer's reads and this end's own
    // pending reads both wake.
    CloseWrite();
    std::lock_guard<std::mutex> l(in_->mu);
    in_->closed = true;
    in_->cv.notify_all();
  }
  void SetReadDeadline(MonoTime t) override {
    {
      std::lock_guard<std::mutex> g(dmu_);
      readDeadline_ = t;
    }
    std::lock_guard<std::mutex> l(in_->mu);
    in_->cv.notify_all();
  }
  void SetWriteDeadline(MonoTime) override {}

 private:
  std::shared_ptr<Pipe::Half> in_, out_;
  std::mutex dmu_;
  MonoTime readDeadline_{};
};

inline std::pair<std::shared_ptr<RawPipeEnd>, std::shared_ptr<RawPipeEnd>> rawPipe() {
  auto ab = std::make_shared<Pipe::Half>(), ba = std::make_shared<Pipe::Half>();
  // The ends are crossed: the first reads ba and writes ab, the second the reverse.
  return {std::make_shared<RawPipeEnd>(ba, ab), std::make_shared<RawPipeEnd>(ab, ba)};
}

}  // namespace lk::p2p::testing
