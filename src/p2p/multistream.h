#pragma once
// multistream-select 1.0.0: every message is a uvarint length, then the text
// and a line feed. The initiator sends the header and its first protocol in
// one write (pipelined) and moves on to its next choice after "na"; the
// responder echoes a protocol it serves or answers "na". Bytes that follow
// the agreed protocol line belong to the protocol and are handed back.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "p2p/stream_io.h"

namespace lk::p2p::mss {

inline constexpr std::string_view kProtocolID = "/multistream/1.0.0";
inline constexpr std::string_view kNA = "na";
// Longest message we accept (text and line feed).
inline constexpr std::size_t kMaxMessage = 1024;
// Protocols the responder turns down before it gives up on the stream.
inline constexpr int kMaxProposals = 32;

// One message: uvarint(len(text) + 1), text, '\n'.
Bytes encode(std::string_view text);
// Decodes one message from the front of in. Returns the text and the bytes
// used; an empty optional when more bytes are needed; an error when malformed
// (over-long, no line feed, a line feed or NUL inside, empty).
struct Decoded {
  std::string text;
  std::size_t used = 0;
};
Result<std::optional<Decoded>> decode(ByteView in);

// Reads one message through r.
Result<std::string> readMessage(BufferedReader& r);

struct Selected {
  std::string protocol;
  Bytes pending;  // bytes read after the agreed line
};

// Initiator: proposes protos in order. Error "protocols not supported: [...]"
// when the peer refuses all of them.
Result<Selected> selectOutbound(const ByteIO& io, const std::vector<std::string>& protos, Bytes pending = {});

// The responder as an engine without I/O: bytes in, answers out. The host
// negotiates inbound streams with it as their bytes arrive, so that a stream
// that sends nothing, or half a message, holds no thread.
class Responder {
 public:
  enum class Step { More, Selected };
  explicit Responder(std::function<bool(const std::string&)> serves) : serves_(std::move(serves)) {}
  // Takes the bytes that arrived and appends the answers to send to *out.
  // Selected once a served protocol was agreed (its echo is in *out); then
  // selected() holds it with the bytes that followed its line. Errors: a
  // malformed message, a wrong header, too many proposals.
  Result<Step> feed(ByteView in, Bytes* out);
  Selected& selected() { return sel_; }
  // Bytes held for a message not yet complete (at most one message's worth).
  std::size_t buffered() const { return buf_.size(); }

 private:
  std::function<bool(const std::string&)> serves_;
  Bytes buf_;
  bool header_ = false;
  int proposals_ = 0;
  Selected sel_;
  bool done_ = false;
};

// Responder: answers proposals until one is served.
Result<Selected> handleInbound(const ByteIO& io, const std::function<bool(const std::string&)>& serves,
                               Bytes pending = {});

const Error& errNotSupported();  // marker wrapped by selectOutbound's refusal

}  // namespace lk::p2p::mss
