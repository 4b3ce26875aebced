/*
 * Implements multistream-select on both sides: encode and decode frame one message, selectOutbound
 * drives the initiator over blocking I/O, and Responder is a buffered state machine that
 * handleInbound feeds from reads. Both sides apply the same text rules (a final line feed, nothing
 * empty, no inner line feed or NUL). Both hand back the bytes that arrived after the agreed
 * protocol line, so the protocol's first bytes are not lost.
 */
#include "p2p/multistream.h"

namespace lk::p2p::mss {

// One static marker, so a caller can test a refusal from selectOutbound with Is against it.
const Error& errNotSupported() {
  static const Error e = Error::Marker("protocols not supported");
  return e;
}

Bytes encode(std::string_view text) {
  Bytes out;
  // The length counts the line feed: "na" encodes as 0x03 'n' 'a' '\n'.
  appendUvarint(out, text.size() + 1);
  out.append(text);
  out.push_back('\n');
  return out;
}

namespace {
Error checkText(std::string_view body) {
  if (body.empty() || body.back() != '\n') return Error::New("multistream message does not end with a line feed");
  body.remove_suffix(1);
  if (body.empty()) return Error::New("empty multistream message");
  for (char c : body)
    if (c == '\n' || c == '\0') return Error::New("multistream message holds a control byte");
  return {};
}
}  // namespace

Result<std::optional<Decoded>> decode(ByteView in) {
  if (in.empty()) return std::optional<Decoded>{};
  auto v = readUvarint(in.substr(0, std::min<std::size_t>(in.size(), 9)));
  if (!v) {
    // Truncated (every byte so far continues the varint) or malformed.
    std::size_t n = std::min<std::size_t>(in.size(), 9);
    bool cont = true;
    for (std::size_t i = 0; i < n; ++i) cont = cont && (static_cast<std::uint8_t>(in[i]) & 0x80);
    // At most 9 bytes are looked at. A lone 0x85 only means the length has not fully arrived, so
    // more bytes are asked for; nine continuation bytes can never end in an accepted length.
    if (cont && n < 9) return std::optional<Decoded>{};
    return Error::New("invalid multistream length");
  }
  // Checked before the body arrives, so a caller never waits on, or buffers, a body longer than
  // kMaxMessage.
  if (v->value > kMaxMessage) return Error::New("multistream message too long: " + std::to_string(v->value));
  if (in.size() - v->length < v->value) return std::optional<Decoded>{};
  ByteView body = in.substr(v->length, static_cast<std::size_t>(v->value));
  if (Error e = checkText(body)) return e;
  // For "\x03na\n" the length 3 takes 1 byte, so text is "na" and used is 4.
  return std::optional<Decoded>{Decoded{std::string(body.substr(0, body.size() - 1)), v->length + body.size()}};
}

Result<std::string> readMessage(BufferedReader& r) {
  auto body = r.readDelimited(kMaxMessage);
  if (!body.ok()) return wrapf("multistream", body.error());
  if (Error e = checkText(*body)) return e;
  body->pop_back();
  return std::move(*body);
}

namespace {
Error expectHeader(BufferedReader& r) {
  auto m = readMessage(r);
  if (!m.ok()) return m.error();
  if (*m != kProtocolID) return Error::New("unexpected multistream header \"" + *m + "\"");
  return {};
}
}  // namespace

Result<Selected> selectOutbound(const ByteIO& io, const std::vector<std::string>& protos, Bytes pending) {
  if (protos.empty()) return Error::New("no protocol to propose");
  // Validated before anything is written, so no proposal that would break the framing reaches the
  // peer.
  for (const auto& p : protos)
    if (p.empty() || p.size() + 1 > kMaxMessage || p.find('\n') != std::string::npos)
      return Error::New("invalid protocol ID \"" + p + "\"");
  BufferedReader r(io.read, std::move(pending));
  // Header and first proposal go out together. The peer's header is read only after that, and each
  // later proposal is sent only once the previous one was answered "na".
  if (Error e = io.write(encode(kProtocolID) + encode(protos[0]))) return e;
  if (Error e = expectHeader(r)) return e;
  for (std::size_t i = 0; i < protos.size(); ++i) {
    if (i > 0)
      if (Error e = io.write(encode(protos[i]))) return e;
    auto m = readMessage(r);
    if (!m.ok()) return m.error();
    if (*m == protos[i]) return Selected{protos[i], r.takePending()};
    if (*m != kNA) return Error::New("unexpected multistream answer \"" + *m + "\" to \"" + protos[i] + "\"");
  }
  std::string list;
  for (const auto& p : protos) list += (list.empty() ? "" : " ") + p;
  // Two refused IDs "/a" and "/b" give "protocols not supported: [/a /b]".
  return Error::Wrap("protocols not supported: [" + list + "]", errNotSupported());
}

Result<Responder::Step> Responder::feed(ByteView in, Bytes* out) {
  if (done_) return Error::New("multistream negotiation is over");
  buf_.append(in);
  std::size_t pos = 0;
  for (;;) {
    // Every complete message in the buffer is handled in one call; a partial one ends the loop and
    // waits for the next feed.
    auto d = decode(ByteView(buf_).substr(pos));
    if (!d.ok()) return d.error();
    if (!d->has_value()) break;
    pos += (*d)->used;
    const std::string& m = (*d)->text;
    if (!header_) {
      if (m != kProtocolID) return Error::New("unexpected multistream header \"" + m + "\"");
      header_ = true;
      out->append(encode(kProtocolID));
      continue;
    }
    // The header or "ls" is never selected, even if serves_ accepts it; both are answered "na".
    if (m != kProtocolID && m != "ls" && serves_(m)) {
      out->append(encode(m));
      done_ = true;
      sel_.protocol = m;
      // Anything after the agreed line is the protocol's own data and is handed over rather than
      // parsed.
      sel_.pending = buf_.substr(pos);
      buf_.clear();
      return Step::Selected;
    }
    out->append(encode(kNA));
    // The refusal is already in *out when the limit trips, so with 32 the 32nd "na" is the last
    // answer sent.
    if (++proposals_ >= kMaxProposals) return Error::New("too many multistream proposals");
  }
  buf_.erase(0, pos);
  return Step::More;
}

Result<Selected> handleInbound(const ByteIO& io, const std::function<bool(const std::string&)>& serves,
                               Bytes pending) {
  Responder r(serves);
  Bytes chunk = std::move(pending);
  std::uint8_t buf[1024];
  for (;;) {
    Bytes out;
    auto step = r.feed(chunk, &out);
    // What was answered before a fault still goes out, as a reader-driven
    // responder would have written it.
    if (!out.empty())
      if (Error e = io.write(out)) return e;
    if (!step.ok()) return step.error();
    if (*step == Responder::Step::Selected) return std::move(r.selected());
    auto n = io.read(buf, sizeof buf);
    if (!n.ok()) return wrapf("multistream", n.error());
    // End of stream before a protocol is agreed is an error, never a clean end.
    if (*n == 0) return wrapf("multistream", errUnexpectedEOF());
    chunk.assign(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace lk::p2p::mss
