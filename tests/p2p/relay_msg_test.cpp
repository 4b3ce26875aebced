/*
 * Tests the relay and identify message codecs by building protobuf messages, serializing them and
 * checking what the parsers return. It covers reservation, connect and stop responses, circuit
 * multiaddresses, and identify messages with their size and list bounds. Each test pairs an
 * accepted message with variants that each change one field, and compares exact error texts, so
 * their wording is part of what is tested.
 */
#include "p2p/relay_msg.h"

#include <gtest/gtest.h>

#include "p2p/identify.h"
#include "p2p/pb/circuit.pb.h"
#include "p2p/relay_client.h"

namespace lk::p2p {
namespace {

// A fresh random key on each call, so two calls give different peers.
PeerID somePeer() { return PeerID::fromPublicKey(generateEd25519()->publicKey()); }

TEST(RelayMsg, ReserveResponse) {
  pb::HopMessage ok;
  ok.set_type(pb::HopMessage::STATUS);
  ok.set_status(pb::OK);
  ok.mutable_reservation()->set_expire(1900000000);
  ok.mutable_reservation()->add_addrs(Multiaddr::parse("/ip4/192.0.2.1/udp/4001/quic-v1")->bytes());
  // An address that does not parse is dropped without failing the response, which leaves one of
  // the two.
  ok.mutable_reservation()->add_addrs("\xff\xff");  // unparsable: skipped
  ok.mutable_reservation()->set_voucher("signed envelope");
  auto r = relay::parseReserveResponse(ok.SerializeAsString());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // expiry comes back as a time point whose seconds since the epoch equal the expire field.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r->expiry.time_since_epoch()).count(), 1900000000);
  ASSERT_EQ(r->addrs.size(), 1u);
  EXPECT_EQ(r->addrs[0].toString(), "/ip4/192.0.2.1/udp/4001/quic-v1");
  EXPECT_EQ(r->voucher, "signed envelope");

  pb::HopMessage refused = ok;
  refused.set_status(pb::RESERVATION_REFUSED);
  pb::HopMessage noRes = ok;
  noRes.clear_reservation();
  pb::HopMessage wrongType = ok;
  wrongType.set_type(pb::HopMessage::CONNECT);
  // Each variant changes one field of the accepted message; the error names the status, or the
  // unexpected type by its numeric value.
  const std::pair<Bytes, const char*> bad[] = {
      {refused.SerializeAsString(), "reservation failed: RESERVATION_REFUSED"},
      {noRes.SerializeAsString(), "reservation: relay sent no reservation"},
      {wrongType.SerializeAsString(), "reservation: unexpected relay message type 1"},
      {"\x08", "reservation: malformed relay message"},
      {"", "reservation: malformed relay message"},  // type is required
  };
  for (const auto& [in, want] : bad) {
    auto e = relay::parseReserveResponse(in);
    ASSERT_FALSE(e.ok()) << want;
    EXPECT_EQ(e.error().message(), want);
  }
}

TEST(RelayMsg, ConnectAndStop) {
  pb::HopMessage ok;
  ok.set_type(pb::HopMessage::STATUS);
  ok.set_status(pb::OK);
  // The parsed value tells whether the relay set a limit: false without one, true once a duration
  // limit is present.
  EXPECT_FALSE(*relay::parseConnectResponse(ok.SerializeAsString()));
  ok.mutable_limit()->set_duration(120);
  EXPECT_TRUE(*relay::parseConnectResponse(ok.SerializeAsString()));
  ok.set_status(pb::NO_RESERVATION);
  EXPECT_EQ(relay::parseConnectResponse(ok.SerializeAsString()).error().message(),
            "relay connect failed: NO_RESERVATION");

  PeerID p = somePeer();
  pb::StopMessage stop;
  stop.set_type(pb::StopMessage::CONNECT);
  stop.mutable_peer()->set_id(p.bytes());
  auto sc = relay::parseStopConnect(stop.SerializeAsString());
  ASSERT_TRUE(sc.ok());
  EXPECT_EQ(sc->initiator, p);
  // limited follows whether the stop message carries a limit, here a data limit.
  EXPECT_FALSE(sc->limited);
  stop.mutable_limit()->set_data(1 << 17);
  EXPECT_TRUE(relay::parseStopConnect(stop.SerializeAsString())->limited);
  // The peer id must be present and must parse as a multihash.
  stop.mutable_peer()->set_id("not a multihash");
  EXPECT_FALSE(relay::parseStopConnect(stop.SerializeAsString()).ok());
  stop.clear_peer();
  EXPECT_FALSE(relay::parseStopConnect(stop.SerializeAsString()).ok());
  stop.mutable_peer()->set_id(p.bytes());
  stop.set_type(pb::StopMessage::STATUS);
  // A valid peer is restored first, so the type is the only thing wrong.
  EXPECT_EQ(relay::parseStopConnect(stop.SerializeAsString()).error().message(), "unexpected stop message type");
}

TEST(RelayMsg, CircuitAddresses) {
  PeerID r = somePeer(), t = somePeer();
  std::string base = "/ip4/192.0.2.1/udp/4001/quic-v1/p2p/" + r.toString();
  // A full circuit address splits into relay id, target id, the relay's transport address, and
  // that address with its /p2p part.
  auto full = parseCircuitAddr(*Multiaddr::parse(base + "/p2p-circuit/p2p/" + t.toString()));
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->relay, r);
  EXPECT_EQ(full->target, t);
  EXPECT_EQ(full->relayAddr.toString(), "/ip4/192.0.2.1/udp/4001/quic-v1");
  EXPECT_EQ(full->relayFull.toString(), base);
  // With only the relay's /p2p part and the circuit marker, relayAddr and target come back empty.
  auto bare = parseCircuitAddr(*Multiaddr::parse("/p2p/" + r.toString() + "/p2p-circuit"));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->relayAddr.empty());
  EXPECT_TRUE(bare->target.empty());
  // Refused: no circuit marker, a circuit with no relay peer id, and a non-/p2p part after the
  // circuit.
  for (const std::string& bad : {std::string("/ip4/192.0.2.1/udp/4001/quic-v1"), std::string("/ip4/192.0.2.1/udp/1/quic-v1/p2p-circuit"),
                                 base + "/p2p-circuit/ip4/10.0.0.1"})
    EXPECT_FALSE(parseCircuitAddr(*Multiaddr::parse(bad)).ok()) << bad;
}

TEST(Identify, MessageRoundTripAndChecks) {
  auto key = generateEd25519();
  PeerID me = PeerID::fromPublicKey(key->publicKey());
  IdentifyInfo info;
  info.protocolVersion = "ipfs/0.1.0";
  info.agentVersion = "talvo-core";
  info.publicKey = key->publicKey();
  info.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1")};
  info.observedAddr = *Multiaddr::parse("/ip4/10.0.0.1/udp/2/quic-v1");
  info.protocols = {"/ipfs/ping/1.0.0"};
  Bytes m = encodeIdentify(info);
  auto back = decodeIdentify(m, me);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->agentVersion, "talvo-core");
  EXPECT_EQ(back->listenAddrs, info.listenAddrs);
  EXPECT_EQ(back->observedAddr, info.observedAddr);
  EXPECT_EQ(back->protocols, info.protocols);
  // The key of another peer, garbage, too large.
  EXPECT_FALSE(decodeIdentify(m, somePeer()).ok());
  EXPECT_FALSE(decodeIdentify("\x0a\xff", me).ok());
  IdentifyInfo big = info;
  // An agent string of kMaxIdentifyBytes alone pushes the encoded message past the limit.
  big.agentVersion = Bytes(kMaxIdentifyBytes, 'a');  // a well-formed message, too large
  EXPECT_EQ(decodeIdentify(encodeIdentify(big), me).error().message(), "identify message too large");
  // Lists beyond the bounds are cut.
  IdentifyInfo many;
  for (int i = 0; i < 300; ++i) many.protocols.push_back("/p/" + std::to_string(i));
  // A message without a key still decodes against an empty PeerID; its 300 protocols come back cut
  // to kMaxIdentifyProtocols.
  EXPECT_EQ(decodeIdentify(encodeIdentify(many), PeerID())->protocols.size(), kMaxIdentifyProtocols);
}

}  // namespace
}  // namespace lk::p2p
