/*
 * Builds and parses the datagram-mode wire form of a UDP payload: the magic in bytes 0 to 3, the
 * flow ID as 8 big-endian bytes at offset 4, then the payload. It also draws random non-zero flow
 * IDs. Building and parsing share the two byte helpers below, so both directions use the same byte
 * order.
 */
#include "talvocore/forward/native_datagram.h"

#include <sys/random.h>

#include <cerrno>

#include "base/text.h"
#include "talvocore/forward/protocols.h"

namespace lk::forward {

namespace {

// Takes the most significant byte first. Casting through unsigned char stops bytes above 0x7f from
// sign-extending into the high bits. Example: seven zero bytes followed by 0x02 give 2.
std::uint64_t getUint64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// Writes the lowest byte to p[7] and shifts right once per step, so it is the exact inverse of
// getUint64.
void putUint64(char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<char>(v);
}

}  // namespace

// The size is checked before anything is allocated. Example: a 1400-byte payload needs 1412 bytes,
// so it is refused when maxDatagramSize is 1400. The zero-filled buffer then gets the 4-byte magic
// and the 8-byte ID, which fill the 12-byte header exactly.
Result<Bytes> buildNativeDatagram(std::int64_t maxDatagramSize, std::uint64_t flowID, std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxUDPPayload) return Error::New("invalid UDP payload length");
  std::size_t size = kDatagramHeaderSize + payload.size();
  if (static_cast<std::int64_t>(size) > maxDatagramSize) {
    return Error::New(format("UDP payload exceeds QUIC datagram MTU: {} > {}", size, maxDatagramSize));
  }
  Bytes d(size, '\0');
  d.replace(0, kDatagramMagic.size(), kDatagramMagic);
  putUint64(d.data() + 4, flowID);
  d.replace(kDatagramHeaderSize, payload.size(), payload);
  return d;
}

// The "<=" test also rejects a bare header, so a parsed payload is never empty, as the builder
// requires. The payload view stays valid only while d's storage does.
std::optional<nativeDatagram> parseNativeDatagram(std::string_view d) {
  if (d.size() <= kDatagramHeaderSize || d.substr(0, kDatagramMagic.size()) != kDatagramMagic) return std::nullopt;
  std::uint64_t flow = getUint64(d.data() + 4);
  if (flow == 0) return std::nullopt;
  return nativeDatagram{flow, d.substr(kDatagramHeaderSize)};
}

// getrandom may return fewer bytes than asked for, or be interrupted, so the inner loop keeps
// reading until all 8 bytes are filled. A value of 0 is drawn again because the parser refuses
// flow ID 0.
Result<std::uint64_t> randomFlowID() {
  for (;;) {
    char b[8];
    std::size_t got = 0;
    while (got < sizeof b) {
      ssize_t n = getrandom(b + got, sizeof b - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::Errno(errno, "getrandom");
      }
      got += static_cast<std::size_t>(n);
    }
    if (std::uint64_t v = getUint64(b); v != 0) return v;
  }
}

}  // namespace lk::forward
