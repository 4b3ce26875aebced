/*
 * Converts multiaddrs between their slash-separated text and the binary form of code, optional
 * length and value, using a fixed table of protocols that gives each code its name and value kind.
 * parse builds the binary form component by component from text, and fromBytes accepts binary only
 * after walk has checked every component. A Multiaddr holds only its bytes: components, toString,
 * last, valueFor and withoutLast all walk those bytes again on each call. Value kinds decide the
 * size of a value and how it is read, checked and printed.
 */
#include "p2p/multiaddr.h"

#include <arpa/inet.h>

#include <array>

#include "base/text.h"
#include "p2p/peer_id.h"

namespace lk::p2p {
namespace {

enum class Kind { None, IP4, IP6, Port, Name, P2P, CertHash, CIDR };

struct Proto {
  std::uint32_t code;
  std::string_view name;
  Kind kind;
};

// Lookups scan this table in order, so each code and each name must appear once; a code not listed
// makes a whole binary address invalid.
constexpr std::array kProtos{
    Proto{proto::IP4, "ip4", Kind::IP4},
    Proto{proto::TCP, "tcp", Kind::Port},
    Proto{proto::DCCP, "dccp", Kind::Port},
    Proto{proto::IP6, "ip6", Kind::IP6},
    Proto{proto::IP6Zone, "ip6zone", Kind::Name},
    Proto{proto::IPCIDR, "ipcidr", Kind::CIDR},
    Proto{proto::DNS, "dns", Kind::Name},
    Proto{proto::DNS4, "dns4", Kind::Name},
    Proto{proto::DNS6, "dns6", Kind::Name},
    Proto{proto::DNSAddr, "dnsaddr", Kind::Name},
    Proto{proto::SCTP, "sctp", Kind::Port},
    Proto{proto::UDP, "udp", Kind::Port},
    Proto{proto::WebRTCDirect, "webrtc-direct", Kind::None},
    Proto{proto::WebRTC, "webrtc", Kind::None},
    Proto{proto::P2PCircuit, "p2p-circuit", Kind::None},
    Proto{proto::UDT, "udt", Kind::None},
    Proto{proto::UTP, "utp", Kind::None},
    Proto{proto::P2P, "p2p", Kind::P2P},
    Proto{proto::HTTPS, "https", Kind::None},
    Proto{proto::TLS, "tls", Kind::None},
    Proto{proto::SNI, "sni", Kind::Name},
    Proto{proto::Noise, "noise", Kind::None},
    Proto{proto::QUIC, "quic", Kind::None},
    Proto{proto::QUICV1, "quic-v1", Kind::None},
    Proto{proto::WebTransport, "webtransport", Kind::None},
    Proto{proto::CertHash, "certhash", Kind::CertHash},
    Proto{proto::WS, "ws", Kind::None},
    Proto{proto::WSS, "wss", Kind::None},
    Proto{proto::HTTP, "http", Kind::None},
};

constexpr std::size_t kMaxName = 255;

const Proto* byCode(std::uint64_t code) {
  for (const auto& p : kProtos)
    if (p.code == code) return &p;
  return nullptr;
}

const Proto* byName(std::string_view name) {
  // "ipfs" is taken as another name for p2p, so text written with it parses to the p2p code and
  // prints back as "p2p".
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtos)
    if (p.name == name) return &p;
  return nullptr;
}

// Fixed value sizes; 0 for none, SIZE_MAX for length-prefixed values.
std::size_t fixedSize(Kind k) {
  switch (k) {
    case Kind::None: return 0;
    case Kind::IP4: return 4;
    case Kind::IP6: return 16;
    case Kind::Port: return 2;
    case Kind::CIDR: return 1;
    default: return SIZE_MAX;
  }
}

// The first character names the base and the rest is the data; 'm' and 'u' are the unpadded
// standard and URL-safe base64 alphabets.
Result<Bytes> decodeMultibase(std::string_view s) {
  if (s.empty()) return Error::New("empty multibase text");
  std::string_view body = s.substr(1);
  switch (s[0]) {
    case 'b':
    case 'B': return base32Decode(body);
    case 'z': return base58Decode(body);
    case 'f':
    case 'F': return hexDecode(body);
    case 'm': return base64RawStdDecode(body);
    case 'u': return base64RawURLDecode(body);
    default: return Error::New(format("unsupported multibase prefix '{}'", s[0]));
  }
}

// A structurally valid multihash of any hash function.
Error checkMultihash(ByteView mh) {
  auto code = readUvarint(mh);
  if (!code) return Error::New("invalid multihash");
  auto len = readUvarint(mh.substr(code->length));
  // The declared digest length must equal exactly the bytes left after the two varints; for
  // example 34 bytes with a one-byte code and a length byte of 32 pass, 35 bytes do not.
  if (!len || len->value != mh.size() - code->length - len->length) return Error::New("invalid multihash");
  return {};
}

Result<unsigned> parseDecimal(std::string_view s, unsigned max, std::string_view what) {
  // Five digits at most keeps v within 99999, so the loop cannot overflow before the max check;
  // leading zeros are accepted, "080" giving 80.
  if (s.empty() || s.size() > 5) return Error::New(format("invalid {} {}", what, quote(s)));
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Error::New(format("invalid {} {}", what, quote(s)));
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return Error::New(format("invalid {} {}", what, quote(s)));
  return v;
}

Result<Bytes> valueFromText(const Proto& p, std::string_view s) {
  // NUL is rejected up front because inet_pton receives a C string and would stop reading at the
  // first NUL.
  if (s.find('\0') != std::string_view::npos) return Error::New(format("invalid {} value {}", p.name, quote(s)));
  switch (p.kind) {
    case Kind::None: return Bytes();
    case Kind::IP4: {
      Bytes b(4, '\0');
      if (inet_pton(AF_INET, std::string(s).c_str(), b.data()) != 1)
        return Error::New(format("invalid IPv4 address {}", quote(s)));
      return b;
    }
    case Kind::IP6: {
      Bytes b(16, '\0');
      if (inet_pton(AF_INET6, std::string(s).c_str(), b.data()) != 1)
        return Error::New(format("invalid IPv6 address {}", quote(s)));
      return b;
    }
    case Kind::Port: {
      auto v = parseDecimal(s, 65535, "port");
      if (!v) return v.error();
      // Ports are two bytes, high byte first: 4001 becomes 0x0F 0xA1.
      return Bytes{static_cast<char>(*v >> 8), static_cast<char>(*v & 0xff)};
    }
    case Kind::CIDR: {
      auto v = parseDecimal(s, 255, "CIDR mask");
      if (!v) return v.error();
      return Bytes(1, static_cast<char>(*v));
    }
    case Kind::Name:
      if (s.empty() || s.size() > kMaxName) return Error::New(format("invalid {} value {}", p.name, quote(s)));
      // Names are kept verbatim; they cannot contain '/' because parse split the text on it.
      return Bytes(s);
    case Kind::P2P: {
      auto id = PeerID::decode(s);
      if (!id) return wrapf("invalid p2p value", id.error());
      // Stores the peer ID's binary bytes, which valueToText later prints as base58.
      return id->bytes();
    }
    case Kind::CertHash: {
      auto mh = decodeMultibase(s);
      if (!mh) return wrapf("invalid certhash", mh.error());
      if (auto e = checkMultihash(*mh)) return wrapf("invalid certhash", e);
      // Keeps the decoded multihash bytes, so the base used in the text is not kept.
      return *mh;
    }
  }
  return Error::New("unknown value kind");
}

Error checkValue(const Proto& p, ByteView v) {
  switch (p.kind) {
    case Kind::Name:
      // Binary names with '/' or NUL are refused so that every accepted address can be printed as
      // text and parsed back.
      if (v.empty() || v.size() > kMaxName || v.find_first_of(std::string_view("/\0", 2)) != ByteView::npos)
        return Error::New(format("invalid {} value", p.name));
      return {};
    case Kind::P2P: {
      auto id = PeerID::fromBytes(v);
      return id ? Error() : wrapf("invalid p2p value", id.error());
    }
    case Kind::CertHash:
      if (auto e = checkMultihash(v)) return wrapf("invalid certhash", e);
      return {};
    // Fixed-size kinds need no check here because walk has already enforced their length.
    default:
      return {};
  }
}

std::string valueToText(const Proto& p, ByteView v) {
  switch (p.kind) {
    case Kind::None: return {};
    case Kind::IP4:
    case Kind::IP6: {
      char buf[INET6_ADDRSTRLEN] = {};
      // inet_ntop prints the standard form, so IPv6 text such as "0:0::1" prints back as "::1".
      inet_ntop(p.kind == Kind::IP4 ? AF_INET : AF_INET6, v.data(), buf, sizeof buf);
      return buf;
    }
    case Kind::Port:
      return std::to_string((static_cast<unsigned char>(v[0]) << 8) | static_cast<unsigned char>(v[1]));
    case Kind::CIDR: return std::to_string(static_cast<unsigned char>(v[0]));
    case Kind::Name: return std::string(v);
    case Kind::P2P: return base58Encode(v);
    // Always printed in the 'u' base, whatever base the text was parsed from.
    case Kind::CertHash: return "u" + base64RawURLEncode(v);
  }
  return {};
}

void appendComponent(Bytes& out, const Proto& p, const Bytes& value) {
  appendUvarint(out, p.code);
  // Only variable-length kinds carry a length varint; fixed kinds are identified by the code
  // alone.
  if (fixedSize(p.kind) == SIZE_MAX) appendUvarint(out, value.size());
  out += value;
}

// Walks the binary form; calls f(proto, value) per component. Fails on any
// malformed component.
template <typename F>
Error walk(ByteView b, F&& f) {
  while (!b.empty()) {
    auto code = readUvarint(b);
    if (!code) return Error::New("invalid protocol code");
    const Proto* p = byCode(code->value);
    if (!p) return Error::New(format("unknown protocol code {}", code->value));
    b.remove_prefix(code->length);
    std::size_t n = fixedSize(p->kind);
    if (n == SIZE_MAX) {
      auto len = readUvarint(b);
      if (!len) return Error::New(format("invalid {} value length", p->name));
      b.remove_prefix(len->length);
      // For a variable value the length is checked against what remains, and for fixed kinds the
      // size is checked in the else branch, so substr never runs past the end.
      if (len->value > b.size()) return Error::New(format("truncated {} value", p->name));
      n = len->value;
    } else if (n > b.size()) {
      return Error::New(format("truncated {} value", p->name));
    }
    ByteView v = b.substr(0, n);
    // A value that fails its kind's check stops the walk before f sees it.
    if (auto e = checkValue(*p, v)) return e;
    f(*p, v);
    b.remove_prefix(n);
  }
  return {};
}

}  // namespace

std::string Component::valueText() const {
  const Proto* p = byCode(code);
  // Empty for a code missing from the table.
  return p ? valueToText(*p, value) : std::string();
}

std::string Component::text() const {
  std::string v = valueText();
  std::string out = "/" + std::string(name);
  // Kinds without a value print just the name, for example "/p2p-circuit"; others add the value,
  // as in "/tcp/4001".
  if (!v.empty()) out += "/" + v;
  return out;
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty()) return Error::New("empty multiaddr");
  if (text.size() > kMaxMultiaddrText) return Error::New(format("multiaddr longer than {} bytes", kMaxMultiaddrText));
  if (text[0] != '/') return Error::New(format("multiaddr must begin with /: {}", quote(text)));
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  text.remove_prefix(1);
  if (text.empty()) return Error::New("empty multiaddr");
  auto next = [&]() -> std::optional<std::string_view> {
    if (text.empty()) return std::nullopt;
    // next yields one segment per call and consumes it with its slash; "//" gives an empty
    // segment, which is rejected as a protocol name.
    std::size_t i = text.find('/');
    std::string_view part = text.substr(0, i);
    text = i == std::string_view::npos ? std::string_view() : text.substr(i + 1);
    return part;
  };
  Bytes out;
  while (auto name = next()) {
    if (name->empty()) return Error::New("empty protocol name in multiaddr");
    const Proto* p = byName(*name);
    if (!p) return Error::New(format("unknown protocol {}", quote(*name)));
    Bytes value;
    if (p->kind != Kind::None) {
      auto v = next();
      // A protocol with a value takes the following segment, so "/tcp" with nothing after it
      // fails.
      if (!v) return Error::New(format("protocol {} needs a value", p->name));
      auto b = valueFromText(*p, *v);
      if (!b) return b.error();
      value = std::move(*b);
    }
    appendComponent(out, *p, value);
  }
  // The text limit is checked first, and this limit on the binary result is checked separately.
  if (out.size() > kMaxMultiaddrBytes) return Error::New(format("multiaddr longer than {} bytes", kMaxMultiaddrBytes));
  return Multiaddr(std::move(out));
}

Result<Multiaddr> Multiaddr::fromBytes(ByteView bytes) {
  if (bytes.empty()) return Error::New("empty multiaddr");
  if (bytes.size() > kMaxMultiaddrBytes) return Error::New(format("multiaddr longer than {} bytes", kMaxMultiaddrBytes));
  // Validation only: the callback is empty, and the bytes are copied only if every component
  // passes.
  if (auto e = walk(bytes, [](const Proto&, ByteView) {})) return e;
  return Multiaddr(Bytes(bytes));
}

std::vector<Component> Multiaddr::components() const {
  std::vector<Component> out;
  (void)walk(bytes_, [&](const Proto& p, ByteView v) { out.push_back(Component{p.code, p.name, Bytes(v)}); });
  return out;
}

std::string Multiaddr::toString() const {
  std::string out;
  for (const auto& c : components()) out += c.text();
  return out;
}

std::optional<Component> Multiaddr::last() const {
  auto cs = components();
  if (cs.empty()) return std::nullopt;
  return cs.back();
}

std::optional<Bytes> Multiaddr::valueFor(std::uint32_t code) const {
  for (auto& c : components())
    if (c.code == code) return c.value;
  return std::nullopt;
}

bool Multiaddr::has(std::uint32_t code) const { return valueFor(code).has_value(); }

// Joining the bytes is enough because each component carries its own code and length.
Multiaddr Multiaddr::encapsulate(const Multiaddr& other) const { return Multiaddr(bytes_ + other.bytes_); }

Multiaddr Multiaddr::withoutLast() const {
  Bytes out;
  auto cs = components();
  // byCode cannot be null here because each component came from a walk that found its code; a
  // single-component address gives an empty result.
  for (std::size_t i = 0; i + 1 < cs.size(); ++i) appendComponent(out, *byCode(cs[i].code), cs[i].value);
  return Multiaddr(std::move(out));
}

}  // namespace lk::p2p
