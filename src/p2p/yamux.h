#pragma once
// yamux ("/yamux/1.0.0"): streams multiplexed over one byte stream with
// 12-byte frame headers {version 0, type, flags, stream ID, length}, all
// big-endian; per-stream receive windows of 256 KiB with window updates;
// pings answered; go-away ends the session.
//
// The header codec is I/O-free. A Session owns one reader thread (run on the
// task group it is given) that reads frames and wakes the blocked stream calls;
// writes of all streams go out under one lock.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "p2p/raw_stream.h"
#include "p2p/task_group.h"

namespace lk::p2p::yamux {

enum class Type : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum Flag : std::uint16_t { SYN = 1, ACK = 2, FIN = 4, RST = 8 };

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
inline constexpr std::size_t kMaxFrameData = 64 * 1024;      // what we send per frame
inline constexpr std::size_t kMaxStreams = 1024;             // open at once per session
inline constexpr std::size_t kMaxPendingAccept = 256;        // inbound streams not yet accepted

struct Header {
  Type type = Type::Data;
  std::uint16_t flags = 0;
  std::uint32_t streamID = 0;
  std::uint32_t length = 0;
};

Bytes encodeHeader(const Header& h);
// Errors: short input, version other than 0, unknown type.
Result<Header> decodeHeader(ByteView in);

class Session;

class StreamImpl : public RawStream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<Session> s, std::uint32_t id);
  ~StreamImpl() override;
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override;
  Result<std::optional<std::size_t>> TryRead(std::uint8_t* buf, std::size_t len) override;
  bool WatchReadable(std::function<void()> f) override;
  Error Write(const std::uint8_t* data, std::size_t len) override;
  Error CloseWrite() override;
  void CloseRead() override;
  void Reset() override;
  void SetReadDeadline(MonoTime t) override;
  void SetWriteDeadline(MonoTime t) override;
  std::uint32_t ID() const { return id_; }

 private:
  friend class Session;
  // Called by the session's reader (with the session's stream lock not held).
  Error onData(ByteView data, std::uint16_t flags);
  void onWindow(std::uint32_t delta, std::uint16_t flags);
  void onReset();
  void onSessionEnd(const Error& why);
  bool finished();  // both directions ended
  bool readableLocked() const;
  // What a read gives now (nullopt: it would wait); *update is the window
  // update to send. With mu_ held.
  std::optional<Result<std::size_t>> readNowLocked(std::uint8_t* buf, std::size_t len, std::uint32_t* update);
  // The watch to call, taken when the stream became readable. With mu_ held.
  std::function<void()> takeWatchLocked();
  void sendUpdate(std::uint32_t update);

  std::weak_ptr<Session> s_;
  const std::uint32_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes recv_;
  std::size_t recvPos_ = 0;
  std::uint32_t recvWindow_ = kInitialWindow;  // what the peer may still send
  std::uint32_t consumed_ = 0;                 // read since the last update
  std::uint32_t sendWindow_ = kInitialWindow;
  bool remoteFin_ = false, localFin_ = false, reset_ = false, readClosed_ = false;
  Error sessionErr_;
  MonoTime readDeadline_{}, writeDeadline_{};
  std::function<void()> watch_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the reader on `tasks`; false when the group refuses it.
  static Result<std::shared_ptr<Session>> Start(RawStreamPtr conn, bool client, TaskGroup& tasks,
                                                std::function<void()> onEnd = nullptr);
  ~Session();
  Result<RawStreamPtr> Open(const ContextPtr& ctx);
  Result<RawStreamPtr> Accept(const ContextPtr& ctx);
  // Sends go-away and closes the underlying stream.
  void Close();
  bool IsClosed() const;
  Error Err() const;

 private:
  friend class StreamImpl;
  Session(RawStreamPtr conn, bool client);
  void readLoop();
  Error writeFrame(const Header& h, ByteView data = {});
  void fail(const Error& why);
  void dropStream(std::uint32_t id);

  RawStreamPtr conn_;
  const bool client_;
  std::mutex wmu_;  // frame writes
  mutable std::mutex mu_;
  std::condition_variable acceptCv_;
  std::map<std::uint32_t, std::weak_ptr<StreamImpl>> streams_;  // the user owns streams
  std::deque<std::shared_ptr<StreamImpl>> acceptQ_;
  std::uint32_t nextID_;
  bool closed_ = false;
  Error err_;
  std::function<void()> onEnd_;
};

}  // namespace lk::p2p::yamux
