/*
 * Validates peer records and converts them to and from JSON and pairing codes, with
 * ValidatePeerRecord as the gate every path ends in. Reading a code runs length check, trim,
 * base64 decode, strict JSON read and then validation. Writing a code validates first, so a code
 * is only produced for a record that passes, and it carries the canonical address list with
 * version 1. peerRecordFromJSON is lenient by default, which the peer store uses, and strict only
 * for codes.
 */
#include "talvocore/core/peer_record.h"

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/text.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

namespace lk::core {

Result<PeerRecord> ValidatePeerRecord(const PeerRecord& rec) {
  if (rec.Version != 1) return Error::New(format("unsupported pairing version {}", rec.Version));
  auto id = p2p::PeerID::decode(rec.PeerID);
  if (!id) return wrapf("invalid peer ID", id.error());
  // The count is checked before any address is parsed: 0 or 33 addresses fail at once, while 32 go
  // on to the per-address checks.
  if (rec.Addrs.empty() || rec.Addrs.size() > kMaxRecordAddrs)
    return Error::New(format("expected 1\u2013{} addresses, got {}", kMaxRecordAddrs, rec.Addrs.size()));
  PeerRecord out{1, rec.PeerID, {}};
  std::set<std::string_view> seen;
  for (const auto& text : rec.Addrs) {
    auto ma = p2p::Multiaddr::parse(text);
    if (!ma) return wrapf("invalid multiaddr", ma.error());
    auto last = ma->last();
    // The final component must be /p2p/ carrying exactly the bytes of the decoded record ID, so an
    // address naming any other peer rejects the whole record rather than being skipped.
    if (!last || last->code != p2p::proto::P2P || last->value != id->bytes())
      return Error::New(format("address Peer ID does not match {}: {}", rec.PeerID, text));
    // This is a substring test on the original text, so an address passes if "/quic-v1" or
    // "/p2p-circuit" appears anywhere in it.
    if (text.find("/quic-v1") == std::string::npos && text.find("/p2p-circuit") == std::string::npos)
      return Error::New(format("only QUIC v1 or relay circuit addresses supported: {}", text));
    // seen holds views into rec.Addrs, which outlives the loop. Exact-text duplicates are dropped
    // and then sorted bytewise, e.g. ["b","a","b"] becomes ["a","b"].
    if (seen.insert(text).second) out.Addrs.push_back(text);
  }
  std::sort(out.Addrs.begin(), out.Addrs.end());
  return out;
}

json::Value peerRecordToJSON(const PeerRecord& rec) {
  json::Value v = json::Value::object();
  v["version"] = rec.Version;
  v["peer_id"] = rec.PeerID;
  v["addrs"] = json::Value::array();
  for (const auto& a : rec.Addrs) v["addrs"].push_back(a);
  return v;
}

Result<PeerRecord> peerRecordFromJSON(const json::Value& v, bool strict) {
  PeerRecord rec;
  // A null value yields a record with Version 0, which ValidatePeerRecord later refuses as an
  // unsupported version.
  if (v.is_null()) return rec;
  if (!v.is_object()) return Error::New(format("json: cannot unmarshal {} into a peer record", json::typeName(v)));
  if (strict) {
    if (auto e = json::checkMembers(v, {"version", "peer_id", "addrs"})) return e;
  }
  if (auto e = json::getInt64(v, "version", rec.Version)) return e;
  if (auto e = json::getString(v, "peer_id", rec.PeerID)) return e;
  if (auto e = json::getStringList(v, "addrs", rec.Addrs)) return e;
  return rec;
}

Result<std::string> PairingCode(const PeerRecord& rec) {
  // A copy with Version forced to 1 is validated, so a record whose Version is anything else still
  // gets a code.
  auto valid = ValidatePeerRecord(PeerRecord{1, rec.PeerID, rec.Addrs});
  if (!valid) return valid.error();
  return base64RawURLEncode(json::encode(peerRecordToJSON(*valid)));
}

Result<PeerRecord> ParsePairingCode(std::string_view code) {
  // The length limit applies to the untrimmed text, so surrounding whitespace counts toward
  // kMaxPairingCode.
  if (code.empty() || code.size() > kMaxPairingCode) return Error::New("invalid pairing code length");
  auto raw = base64RawURLDecode(trimSpace(code));
  if (!raw) return wrapf("decode pairing code", raw.error());
  auto v = json::parseFirst(*raw);
  if (!v) return wrapf("decode pairing record", v.error());
  auto rec = peerRecordFromJSON(*v, true);
  if (!rec) return wrapf("decode pairing record", rec.error());
  return ValidatePeerRecord(*rec);
}

}  // namespace lk::core
