#pragma once
// Peer records and pairing codes. A pairing code is a validated PeerRecord as
// compact JSON {"version":1,"peer_id":P,"addrs":[...]} in unpadded URL-safe
// base64; the same record is what the peer store keeps and what a paired peer
// answers on the connectivity protocol.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace lk::core {

struct PeerRecord {
  std::int64_t Version = 0;
  std::string PeerID;              // text exactly as received, never re-encoded
  std::vector<std::string> Addrs;  // validated: deduplicated, sorted bytewise

  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

constexpr std::size_t kMaxPairingCode = 16384;
constexpr std::size_t kMaxRecordAddrs = 32;

// Checks a record and returns its validated form; the input is not changed.
Result<PeerRecord> ValidatePeerRecord(const PeerRecord& rec);
// The code text of rec (validated with its version forced to 1).
Result<std::string> PairingCode(const PeerRecord& rec);
// Reads a code: length, trim, base64url, strict JSON, validation.
Result<PeerRecord> ParsePairingCode(std::string_view code);

// The record as an ordered JSON object (version, peer_id, addrs).
json::Value peerRecordToJSON(const PeerRecord& rec);
// Reads a record from a JSON value with the shared matching rules. Members
// with other names are ignored, or refused when strict. A null value gives an
// empty record; any other non-object is an error.
Result<PeerRecord> peerRecordFromJSON(const json::Value& v, bool strict = false);

}  // namespace lk::core
