/*
 * Builds and parses the circuit relay v2 protobuf messages the client exchanges. Request builders
 * serialize one message each. The parsers check the message type and status, then turn a reply
 * into a Reservation, a limit flag or a StopConnect. Both hop replies go through parseHopStatus,
 * which rejects anything but an OK STATUS with an error naming the step.
 */
#include "p2p/relay_msg.h"

#include "p2p/pb/circuit.pb.h"

namespace lk::p2p::relay {

std::string statusName(int status) {
  // Status codes the enum does not know are shown as their number.
  if (pb::Status_IsValid(status)) return pb::Status_Name(static_cast<pb::Status>(status));
  return std::to_string(status);
}

Bytes reserveRequest() {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::RESERVE);
  return m.SerializeAsString();
}

Bytes connectRequest(const PeerID& target) {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::CONNECT);
  m.mutable_peer()->set_id(target.bytes());
  return m.SerializeAsString();
}

Bytes stopStatus(int status) {
  pb::StopMessage m;
  m.set_type(pb::StopMessage::STATUS);
  m.set_status(static_cast<pb::Status>(status));
  return m.SerializeAsString();
}

namespace {
// Parses without the library's own log line for a missing required field.
template <typename M>
bool parseChecked(M& m, ByteView data) {
  // ParsePartial does not fail on missing required fields, so IsInitialized is checked to reject
  // them.
  return m.ParsePartialFromArray(data.data(), static_cast<int>(data.size())) && m.IsInitialized();
}

Result<pb::HopMessage> parseHopStatus(ByteView data, const char* what) {
  pb::HopMessage m;
  if (!parseChecked(m, data))
    return Error::New(std::string(what) + ": malformed relay message");
  if (m.type() != pb::HopMessage::STATUS)
    return Error::New(std::string(what) + ": unexpected relay message type " + std::to_string(m.type()));
  // The error names the relay's status; for example, a refused reservation reads "reservation
  // failed: " followed by that status name.
  if (m.status() != pb::OK) return Error::New(std::string(what) + " failed: " + statusName(m.status()));
  return m;
}
}  // namespace

Result<Reservation> parseReserveResponse(ByteView data) {
  auto m = parseHopStatus(data, "reservation");
  if (!m.ok()) return m.error();
  if (!m->has_reservation()) return Error::New("reservation: relay sent no reservation");
  const auto& rv = m->reservation();
  Reservation r;
  // Unix seconds; a value beyond what the clock can hold is clamped.
  std::uint64_t exp = std::min<std::uint64_t>(rv.expire(), 1ull << 40);
  r.expiry = WallTime(std::chrono::seconds(exp));
  for (const auto& a : rv.addrs()) {
    // At most 64 decoded addresses are kept; addresses that fail to decode are skipped without
    // error and not counted.
    if (r.addrs.size() >= 64) break;
    auto ma = Multiaddr::fromBytes(a);
    if (ma.ok()) r.addrs.push_back(*ma);
  }
  r.voucher = rv.voucher();
  return r;
}

Result<bool> parseConnectResponse(ByteView data) {
  auto m = parseHopStatus(data, "relay connect");
  if (!m.ok()) return m.error();
  return m->has_limit();
}

Result<StopConnect> parseStopConnect(ByteView data) {
  pb::StopMessage m;
  if (!parseChecked(m, data)) return Error::New("malformed stop message");
  if (m.type() != pb::StopMessage::CONNECT) return Error::New("unexpected stop message type");
  if (!m.has_peer()) return Error::New("stop message names no peer");
  auto p = PeerID::fromBytes(m.peer().id());
  if (!p.ok()) return wrapf("stop message peer", p.error());
  // limited is true exactly when the CONNECT carries a Limit.
  return StopConnect{*p, m.has_limit()};
}

}  // namespace lk::p2p::relay
