#pragma once
// A multiplexed byte stream before protocol negotiation (a QUIC stream or a
// yamux stream), and the host's Stream on top of it: the negotiated protocol,
// bytes that arrived after the protocol line, and the owning connection.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "p2p/host.h"
#include "p2p/stream_io.h"

namespace lk::p2p {

const Error& errStreamDeadline();  // "deadline exceeded" (marker)
const Error& errStreamReset();     // "stream reset" (marker)

class RawStream {
 public:
  virtual ~RawStream() = default;
  virtual Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) = 0;  // 0 at the end
  // As Stream::ReadOrSink.
  virtual Result<std::size_t> ReadOrSink(std::uint8_t* buf, std::size_t len, const ReadSink& sink,
                                         const ReplySource* reply) {
    (void)sink;
    (void)reply;
    return Read(buf, len);
  }
  // For the host's admission of inbound streams, which waits for their bytes
  // without holding a thread. TryRead takes what has arrived without
  // waiting: nullopt when nothing has, 0 at the end. WatchReadable calls f
  // once, on whichever thread notices it (possibly this one, at once), when a
  // read would not wait: data, the end, a reset, the connection's end. f must
  // not block nor call into the stream; a later watch replaces an earlier
  // one. false: this stream cannot be watched (the host gives it a thread).
  virtual Result<std::optional<std::size_t>> TryRead(std::uint8_t* buf, std::size_t len) {
    (void)buf;
    (void)len;
    return std::optional<std::size_t>{};
  }
  virtual bool WatchReadable(std::function<void()> f) {
    (void)f;
    return false;
  }
  virtual Error Write(const std::uint8_t* data, std::size_t len) = 0;
  virtual Error CloseWrite() = 0;
  virtual void CloseRead() = 0;
  virtual void Reset() = 0;
  // MonoTime{} clears a deadline.
  virtual void SetReadDeadline(MonoTime t) = 0;
  virtual void SetWriteDeadline(MonoTime t) = 0;
};
using RawStreamPtr = std::shared_ptr<RawStream>;

ByteIO ioOf(RawStream& s);

// Bytes read past a protocol line, handed out before the stream's own.
class PendingBytes {
 public:
  explicit PendingBytes(Bytes b) : b_(std::move(b)) {}
  // Copies up to len of them into buf; 0 once they are used up.
  std::size_t take(std::uint8_t* buf, std::size_t len);

 private:
  std::mutex mu_;
  Bytes b_;
};

class NegotiatedStream : public Stream {
 public:
  NegotiatedStream(RawStreamPtr raw, std::shared_ptr<Conn> conn, ProtocolID proto, Bytes pending,
                   MonoTime arrived = std::chrono::steady_clock::now())
      : raw_(std::move(raw)),
        conn_(std::move(conn)),
        proto_(std::move(proto)),
        pending_(std::move(pending)),
        arrived_(arrived) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override;
  Result<std::size_t> ReadOrSink(std::uint8_t* buf, std::size_t len, const ReadSink& sink,
                                 const ReplySource* reply) override;
  Error Write(const std::uint8_t* data, std::size_t len) override { return raw_->Write(data, len); }
  Error CloseWrite() override { return raw_->CloseWrite(); }
  Error Close() override;
  void Reset() override { raw_->Reset(); }
  Error SetDeadline(MonoTime t) override;
  Error SetReadDeadline(MonoTime t) override;
  Error SetWriteDeadline(MonoTime t) override;
  ProtocolID Protocol() const override { return proto_; }
  std::shared_ptr<Conn> Connection() const override { return conn_; }
  MonoTime Arrived() const override { return arrived_; }

 private:
  RawStreamPtr raw_;
  std::shared_ptr<Conn> conn_;
  ProtocolID proto_;
  PendingBytes pending_;
  MonoTime arrived_;
};

// Reads and writes of a host Stream as ByteIO.
ByteIO ioOf(Stream& s);

}  // namespace lk::p2p

namespace lk::p2p {

// A connection of the host: it opens and accepts raw streams; the host
// negotiates their protocols.
class HostConnBase : public Conn {
 public:
  virtual Result<RawStreamPtr> OpenRaw(const ContextPtr& ctx) = 0;
  virtual Result<RawStreamPtr> AcceptRaw(const ContextPtr& ctx) = 0;
  // True when this side opened the connection (for relayed connections:
  // this side asked the relay to connect).
  virtual bool Dialled() const { return false; }
};
using HostConnPtr = std::shared_ptr<HostConnBase>;

}  // namespace lk::p2p
