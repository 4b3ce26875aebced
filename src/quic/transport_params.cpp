/*
 * Builds and parses the transport-parameter block that the TLS layer carries. Each parameter is a
 * varint id, a varint length and a value, and integer values are themselves varints.
 * EncodeTransportParams writes a TransportParams through a Writer into a fixed buffer: it always
 * emits the integer limits and emits the optional ones only when they are set.
 * DecodeTransportParams walks a peer's block with a Reader and rejects repeats, out-of-range
 * values and parameters only a server may send. It then checks that the required parameters are
 * present, and each failure returns a fixed literal naming it.
 */
#include "quic/transport_params.h"

#include <set>

#include "quic/wire.h"

namespace lk::quic {

namespace {
// These are the parameter ids as they appear on the wire; any id not listed falls to the decoder's
// default case and is skipped.
enum : std::uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialScid = 0x0f,
  kRetryScid = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

// Writes an integer parameter whose length field is the varint size of the value, so 1048576
// (2^20) goes out as the id, then length 4, then four value bytes.
void PutInt(Writer& w, std::uint64_t id, std::uint64_t v) {
  w.Varint(id);
  w.Varint(VarintLen(v));
  w.Varint(v);
}
// Writes an opaque parameter; n may be zero, which gives a zero-length value.
void PutBytes(Writer& w, std::uint64_t id, const std::uint8_t* d, std::size_t n) {
  w.Varint(id);
  w.Varint(n);
  w.Bytes(d, n);
}
}  // namespace

std::vector<std::uint8_t> EncodeTransportParams(const TransportParams& p) {
  // Encodes into a 512-byte scratch buffer; the Writer drops writes that do not fit, and the
  // result is cut to what was written.
  std::vector<std::uint8_t> out(512);
  Writer w(out.data(), out.size());
  // The optional and server-side parameters go out only when present, while the integer limits
  // below always go out, defaults included.
  if (p.originalDcid) PutBytes(w, kOriginalDcid, p.originalDcid->b, p.originalDcid->len);
  if (p.maxIdleTimeoutMs) PutInt(w, kMaxIdleTimeout, p.maxIdleTimeoutMs);
  if (p.statelessResetToken) PutBytes(w, kStatelessResetToken, p.statelessResetToken->data(), 16);
  PutInt(w, kMaxUdpPayloadSize, p.maxUdpPayloadSize);
  PutInt(w, kInitialMaxData, p.initialMaxData);
  PutInt(w, kInitialMaxStreamDataBidiLocal, p.initialMaxStreamDataBidiLocal);
  PutInt(w, kInitialMaxStreamDataBidiRemote, p.initialMaxStreamDataBidiRemote);
  PutInt(w, kInitialMaxStreamDataUni, p.initialMaxStreamDataUni);
  PutInt(w, kInitialMaxStreamsBidi, p.initialMaxStreamsBidi);
  PutInt(w, kInitialMaxStreamsUni, p.initialMaxStreamsUni);
  PutInt(w, kAckDelayExponent, p.ackDelayExponent);
  PutInt(w, kMaxAckDelay, p.maxAckDelayMs);
  // A flag parameter whose presence alone carries the meaning, encoded as its id followed by a
  // zero length.
  if (p.disableActiveMigration) {
    w.Varint(kDisableActiveMigration);
    w.Varint(0);
  }
  PutInt(w, kActiveConnectionIdLimit, p.activeConnectionIdLimit);
  if (p.initialScid) PutBytes(w, kInitialScid, p.initialScid->b, p.initialScid->len);
  if (p.retryScid) PutBytes(w, kRetryScid, p.retryScid->b, p.retryScid->len);
  if (p.maxDatagramFrameSize) PutInt(w, kMaxDatagramFrameSize, *p.maxDatagramFrameSize);
  out.resize(w.Len());
  return out;
}

const char* DecodeTransportParams(const std::uint8_t* d, std::size_t n, bool fromServer, TransportParams& out) {
  // Every field is reset to its TransportParams default first, so a parameter the peer omits reads
  // as that default, for example ackDelayExponent 3.
  out = TransportParams{};
  Reader r(d, n);
  std::set<std::uint64_t> seen;
  while (!r.Empty()) {
    std::uint64_t id, len;
    const std::uint8_t* v;
    // The declared length must fit in what remains; a short varint or value ends the parse with an
    // error instead of reading past n.
    if (!r.Varint(id) || !r.Varint(len) || !r.Bytes(len, v)) return "truncated transport parameter";
    // Repeats are tracked only for ids below 0x40, and max_datagram_frame_size (0x20) is one of
    // them; a repeated higher id is accepted and skipped.
    if (id < 0x40 || id == kMaxDatagramFrameSize) {
      if (!seen.insert(id).second) return "duplicate transport parameter";
    }
    // A sub-reader over just this value, so parsing an integer cannot spill into the next
    // parameter.
    Reader pr(v, len);
    // An integer must fill its value exactly, so a length of 3 that holds a one-byte varint fails.
    auto integer = [&](std::uint64_t& dst) -> bool { return pr.Varint(dst) && pr.Empty(); };
    // A connection ID is copied from the raw value; a length above kMaxCidLen is invalid, and zero
    // length is accepted.
    auto cid = [&](std::optional<ConnectionId>& dst) -> bool {
      if (len > kMaxCidLen) return false;
      dst = ConnectionId(v, len);
      return true;
    };
    bool ok = true;
    switch (id) {
      // A parameter only a server may send is refused outright when fromServer is false, with its
      // own message.
      case kOriginalDcid:
        if (!fromServer) return "original_destination_connection_id from a client";
        ok = cid(out.originalDcid);
        break;
      case kMaxIdleTimeout: ok = integer(out.maxIdleTimeoutMs); break;
      case kStatelessResetToken:
        if (!fromServer) return "stateless_reset_token from a client";
        if (len != 16) return "bad stateless_reset_token";
        out.statelessResetToken.emplace(v, v + 16);
        break;
      case kMaxUdpPayloadSize:
        ok = integer(out.maxUdpPayloadSize) && out.maxUdpPayloadSize >= 1200;
        break;
      case kInitialMaxData: ok = integer(out.initialMaxData); break;
      case kInitialMaxStreamDataBidiLocal: ok = integer(out.initialMaxStreamDataBidiLocal); break;
      case kInitialMaxStreamDataBidiRemote: ok = integer(out.initialMaxStreamDataBidiRemote); break;
      case kInitialMaxStreamDataUni: ok = integer(out.initialMaxStreamDataUni); break;
      // Stream-count limits above 2^60 are invalid; below, an ack delay exponent above 20 fails
      // too.
      case kInitialMaxStreamsBidi: ok = integer(out.initialMaxStreamsBidi) && out.initialMaxStreamsBidi <= (1ull << 60); break;
      case kInitialMaxStreamsUni: ok = integer(out.initialMaxStreamsUni) && out.initialMaxStreamsUni <= (1ull << 60); break;
      case kAckDelayExponent: ok = integer(out.ackDelayExponent) && out.ackDelayExponent <= 20; break;
      // The delay must be below 2^14 ms, so 16383 passes and 16384 fails.
      case kMaxAckDelay: ok = integer(out.maxAckDelayMs) && out.maxAckDelayMs < (1u << 14); break;
      // The flag must carry no value; the field is set before the check, but a nonzero length
      // still fails the whole block.
      case kDisableActiveMigration:
        ok = len == 0;
        out.disableActiveMigration = true;
        break;
      case kPreferredAddress:
        if (!fromServer) return "preferred_address from a client";
        break;  // accepted and not used: we never migrate actively
      // A limit below 2 is invalid.
      case kActiveConnectionIdLimit: ok = integer(out.activeConnectionIdLimit) && out.activeConnectionIdLimit >= 2; break;
      case kInitialScid: ok = cid(out.initialScid); break;
      case kRetryScid:
        if (!fromServer) return "retry_source_connection_id from a client";
        ok = cid(out.retryScid);
        break;
      // Any integer, 0 included, sets the optional, so the peer's mere sending of this parameter
      // counts as datagram support.
      case kMaxDatagramFrameSize: {
        std::uint64_t x = 0;
        ok = integer(x);
        out.maxDatagramFrameSize = x;
        break;
      }
      default: break;  // unknown and reserved parameters are ignored
    }
    // A failed value check ends the parse with out only partly filled.
    if (!ok) return "invalid transport parameter value";
  }
  // After the whole block, initial_source_connection_id is required from either side, and
  // original_destination_connection_id is also required from a server.
  if (!out.initialScid) return "missing initial_source_connection_id";
  if (fromServer && !out.originalDcid) return "missing original_destination_connection_id";
  return nullptr;
}

}  // namespace lk::quic
