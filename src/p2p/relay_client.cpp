/*
 * Implements the client side of circuit relay v2. Reserve and DialCircuit open a hop stream to the
 * relay, write one length-prefixed request and read one reply; serveStop answers a relay's stop
 * CONNECT for an inbound circuit. The dial and stop paths both end in upgrade. It negotiates a
 * security protocol over the circuit stream, secures it, negotiates yamux, starts a session in the
 * sessions_ task group and registers a RelayedConn with the host. Bytes read past the relay's
 * reply are passed on as pending so the next stage reads them first, and a failure after the
 * stream opens resets it.
 */
#include "p2p/relay_client.h"

#include <algorithm>
#include <cstring>

#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "p2p/relay_msg.h"
#include "p2p/tls_stream.h"
#include "p2p/yamux.h"

namespace lk::p2p {
namespace {

// A host Stream seen as a raw byte stream, with bytes already read in front.
class StreamRaw : public RawStream {
 public:
  StreamRaw(StreamPtr s, Bytes pending) : s_(std::move(s)), pending_(std::move(pending)) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    if (std::size_t n = pending_.take(buf, len)) return n;
    return s_->Read(buf, len);
  }
  Error Write(const std::uint8_t* d, std::size_t n) override { return s_->Write(d, n); }
  Error CloseWrite() override { return s_->CloseWrite(); }
  // CloseRead closes the whole host stream, write side included.
  void CloseRead() override { s_->Close(); }
  void Reset() override { s_->Reset(); }
  void SetReadDeadline(MonoTime t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(MonoTime t) override { s_->SetWriteDeadline(t); }

 private:
  StreamPtr s_;
  PendingBytes pending_;
};

// A raw stream with bytes already read in front.
class PrefixedRaw : public RawStream {
 public:
  // Used by upgrade only when muxer negotiation read bytes that belong to yamux.
  PrefixedRaw(RawStreamPtr r, Bytes pending) : r_(std::move(r)), pending_(std::move(pending)) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    if (std::size_t n = pending_.take(buf, len)) return n;
    return r_->Read(buf, len);
  }
  Error Write(const std::uint8_t* d, std::size_t n) override { return r_->Write(d, n); }
  Error CloseWrite() override { return r_->CloseWrite(); }
  void CloseRead() override { r_->CloseRead(); }
  void Reset() override { r_->Reset(); }
  void SetReadDeadline(MonoTime t) override { r_->SetReadDeadline(t); }
  void SetWriteDeadline(MonoTime t) override { r_->SetWriteDeadline(t); }

 private:
  RawStreamPtr r_;
  PendingBytes pending_;
};

// A host connection over a yamux session on a secured circuit: streams are opened and accepted
// through the session, and closed state is the session's. Opened is the wall-clock time of
// construction.
class RelayedConn : public HostConnBase {
 public:
  RelayedConn(std::shared_ptr<yamux::Session> s, std::string id, PeerID remote, Multiaddr remoteAddr,
              Multiaddr localAddr, bool limited, bool dialled)
      : s_(std::move(s)),
        id_(std::move(id)),
        remote_(std::move(remote)),
        remoteAddr_(std::move(remoteAddr)),
        localAddr_(std::move(localAddr)),
        opened_(std::chrono::system_clock::now()),
        limited_(limited),
        dialled_(dialled) {}
  std::string ID() const override { return id_; }
  PeerID RemotePeer() const override { return remote_; }
  Multiaddr RemoteMultiaddr() const override { return remoteAddr_; }
  Multiaddr LocalMultiaddr() const override { return localAddr_; }
  WallTime Opened() const override { return opened_; }
  bool Limited() const override { return limited_; }
  bool IsClosed() const override { return s_->IsClosed(); }
  Error Close() override {
    s_->Close();
    return {};
  }
  Result<RawStreamPtr> OpenRaw(const ContextPtr& ctx) override { return s_->Open(ctx); }
  Result<RawStreamPtr> AcceptRaw(const ContextPtr& ctx) override { return s_->Accept(ctx); }
  // upgrade passes its initiator flag here, so this is true for DialCircuit and false for circuits
  // served through the stop handler.
  bool Dialled() const override { return dialled_; }

 private:
  std::shared_ptr<yamux::Session> s_;
  std::string id_;
  PeerID remote_;
  Multiaddr remoteAddr_, localAddr_;
  WallTime opened_;
  bool limited_;
  bool dialled_;
};

// Takes the earlier of now+d and the context's deadline. For example, d of 30s with a context
// deadline 10s away gives the 10s deadline; with no context, or no deadline set, it is now+d.
MonoTime deadlineFor(const ContextPtr& ctx, Duration d) {
  MonoTime t = std::chrono::steady_clock::now() + d;
  if (ctx && ctx->deadline() && *ctx->deadline() < t) t = *ctx->deadline();
  return t;
}

Error writeMsg(Stream& s, const Bytes& pb) {
  Bytes m = delimited(pb);
  return s.Write(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
}

// A parse failure yields an empty Multiaddr, not an error.
Multiaddr circuitTo(const Multiaddr& relayFull, const PeerID& target) {
  auto m = Multiaddr::parse(relayFull.toString() + "/p2p-circuit/p2p/" + target.toString());
  return m.ok() ? *m : Multiaddr();
}

}  // namespace

// Noise comes first when enabled, so outbound selection tries it before TLS; TLS is always
// offered.
std::vector<std::string> relaySecurityProtocols(bool enableNoise) {
  std::vector<std::string> out;
  if (enableNoise) out.emplace_back(kNoiseProtocol);
  out.emplace_back(kTlsProtocol);
  return out;
}

// For components ip4, tcp, p2p(R), p2p-circuit, p2p(T): at is 3, the relay is R from component 2,
// relayAddr is ip4+tcp, relayFull is ip4+tcp+p2p(R), and the target is T.
Result<CircuitAddr> parseCircuitAddr(const Multiaddr& a) {
  auto cs = a.components();
  std::size_t at = cs.size();
  for (std::size_t i = 0; i < cs.size(); ++i)
    if (cs[i].code == proto::P2PCircuit) {
      at = i;
      break;
    }
  // Only the first p2p-circuit component counts, and it must directly follow the relay's /p2p
  // component.
  if (at == cs.size()) return Error::New("not a circuit address: " + a.toString());
  if (at == 0 || cs[at - 1].code != proto::P2P) return Error::New("circuit address names no relay: " + a.toString());
  CircuitAddr out;
  auto relay = PeerID::fromBytes(cs[at - 1].value);
  if (!relay.ok()) return relay.error();
  out.relay = *relay;
  std::string transport, full;
  for (std::size_t i = 0; i < at; ++i) {
    full += cs[i].text();
    // The transport part leaves out the relay's /p2p component. An address that starts with /p2p/R
    // leaves it empty, and relayAddr keeps its default.
    if (i + 1 < at) transport += cs[i].text();
  }
  if (!transport.empty()) {
    auto t = Multiaddr::parse(transport);
    if (!t.ok()) return t.error();
    out.relayAddr = *t;
  }
  auto f = Multiaddr::parse(full);
  if (!f.ok()) return f.error();
  out.relayFull = *f;
  // The target is optional, but anything after /p2p-circuit other than exactly one /p2p component
  // is rejected.
  if (at + 1 < cs.size()) {
    if (cs[at + 1].code != proto::P2P || at + 2 != cs.size())
      return Error::New("unexpected components after /p2p-circuit: " + a.toString());
    auto t = PeerID::fromBytes(cs[at + 1].value);
    if (!t.ok()) return t.error();
    out.target = *t;
  }
  return out;
}

void RelayClient::Install() {
  // The handler captures this, so the client must outlive the registration.
  h_.AsHost().SetRequestHandler(std::string(kStopProtocol), [this](StreamPtr s) { serveStop(std::move(s)); },
                                kCircuitTimeout);
}

// Closes the task group that holds one yamux reader per relayed connection.
void RelayClient::Stop() { sessions_.close(); }

// Connects to the relay and opens a hop stream whose deadline is the earlier of the context's and
// kReserveTimeout. It sends RESERVE and reads one reply of at most kMaxRelayMessage bytes. The
// stream is closed, not reset, once a reply arrives, even if parsing then fails.
Result<Reservation> RelayClient::Reserve(const ContextPtr& ctx, const AddrInfo& relay) {
  Host& h = h_.AsHost();
  if (Error e = h.Connect(ctx, relay)) return e;
  auto s = h.NewStream(ctx, relay.id, {std::string(kHopProtocol)});
  if (!s.ok()) return s.error();
  (*s)->SetDeadline(deadlineFor(ctx, kReserveTimeout));
  if (Error e = writeMsg(**s, relay::reserveRequest())) {
    (*s)->Reset();
    return wrapf("reservation", e);
  }
  BufferedReader r(ioOf(**s).read);
  auto msg = r.readDelimited(kMaxRelayMessage);
  if (!msg.ok()) {
    (*s)->Reset();
    return wrapf("reservation", msg.error());
  }
  (*s)->Close();
  return relay::parseReserveResponse(*msg);
}

Result<HostConnPtr> RelayClient::upgrade(const StreamPtr& circuit, Bytes pending, bool initiator,
                                         const PeerID& remote, const Multiaddr& remoteAddr, bool limited) {
  // Security and muxer negotiation are bounded by kSecureTimeout from now, whatever the context
  // allows.
  circuit->SetDeadline(std::chrono::steady_clock::now() + kSecureTimeout);
  auto raw = std::make_shared<StreamRaw>(circuit, Bytes());
  ByteIO io = ioOf(*raw);
  auto secProtos = relaySecurityProtocols(enableNoise_);
  // The initiator proposes secProtos in order and feeds the pending bytes in first; the responder
  // accepts any protocol in the same list.
  Result<mss::Selected> sec = initiator ? mss::selectOutbound(io, secProtos, std::move(pending))
                                        : mss::handleInbound(
                                              io,
                                              [&](const std::string& p) {
                                                return std::find(secProtos.begin(), secProtos.end(), p) != secProtos.end();
                                              },
                                              std::move(pending));
  if (!sec.ok()) return wrapf("security negotiation", sec.error());
  // Any negotiated protocol other than Noise goes to TLS; the offered list and the accept
  // predicate limit it to these two.
  auto secured = sec->protocol == kNoiseProtocol
                     ? secureNoise(raw, std::move(sec->pending), h_.HostKey(), initiator, remote)
                     : secureTls(raw, std::move(sec->pending), h_.HostKey(), initiator, remote);
  if (!secured.ok()) return secured.error();
  ByteIO sio = ioOf(*secured->conn);
  std::vector<std::string> muxers{std::string(kYamuxProtocol)};
  Result<mss::Selected> mux = initiator ? mss::selectOutbound(sio, muxers)
                                        : mss::handleInbound(sio, [](const std::string& p) { return p == kYamuxProtocol; });
  if (!mux.ok()) return wrapf("muxer negotiation", mux.error());
  // Cleared only after both negotiations succeed, so the established connection reads without a
  // deadline. On an earlier failure the deadline stays, and the callers reset the stream.
  circuit->SetDeadline(MonoTime{});
  RawStreamPtr under = secured->conn;
  // Bytes read past the muxer line belong to yamux, so they are put in front of the secured
  // stream.
  if (!mux->pending.empty()) under = std::make_shared<PrefixedRaw>(under, std::move(mux->pending));
  auto session = yamux::Session::Start(under, initiator, sessions_);
  if (!session.ok()) return session.error();
  // The local address is that of the underlying relay connection, and the connection counts as
  // dialled exactly when this side initiated.
  auto c = std::make_shared<RelayedConn>(*session, h_.NextConnID(remoteAddr.toString()), remote, remoteAddr,
                                         circuit->Connection()->LocalMultiaddr(), limited, initiator);
  if (Error e = h_.AddConn(c)) return e;
  return HostConnPtr(c);
}

Result<HostConnPtr> RelayClient::DialCircuit(const ContextPtr& ctx, const PeerID& target,
                                             const Multiaddr& circuitAddr) {
  auto ca = parseCircuitAddr(circuitAddr);
  if (!ca.ok()) return ca.error();
  // A target named in the address must match; without one, the address fits any target.
  if (!ca->target.empty() && ca->target != target) return Error::New("circuit address is for another peer");
  if (ca->relay == target) return Error::New("circuit through the peer itself");
  Host& h = h_.AsHost();
  // Only the transport part is given as the relay's address, and it may be empty.
  AddrInfo ai{ca->relay, {}};
  if (!ca->relayAddr.empty()) ai.addrs.push_back(ca->relayAddr);
  if (Error e = h.Connect(ctx, ai)) return wrapf("connect relay", e);
  auto s = h.NewStream(ctx, ca->relay, {std::string(kHopProtocol)});
  if (!s.ok()) return s.error();
  (*s)->SetDeadline(deadlineFor(ctx, kCircuitTimeout));
  if (Error e = writeMsg(**s, relay::connectRequest(target))) {
    (*s)->Reset();
    return wrapf("relay connect", e);
  }
  BufferedReader r(ioOf(**s).read);
  auto msg = r.readDelimited(kMaxRelayMessage);
  if (!msg.ok()) {
    (*s)->Reset();
    return wrapf("relay connect", msg.error());
  }
  // True exactly when the relay's OK reply carries a Limit.
  auto limited = relay::parseConnectResponse(*msg);
  if (!limited.ok()) {
    (*s)->Reset();
    return limited.error();
  }
  // Bytes the reader took past the reply go to security negotiation, and the remote address is
  // built as relayFull/p2p-circuit/p2p/target.
  auto c = upgrade(*s, r.takePending(), true, target, circuitTo(ca->relayFull, target), *limited);
  if (!c.ok()) (*s)->Reset();
  return c;
}

// Counts the host's connections whose remote address contains /p2p-circuit and parses to this
// relay, parsing each such address on every call.
std::size_t RelayClient::circuitsVia(const PeerID& relay) {
  std::size_t n = 0;
  for (const auto& c : h_.AsHost().Net().Conns()) {
    if (!c->RemoteMultiaddr().has(proto::P2PCircuit)) continue;
    auto ca = parseCircuitAddr(c->RemoteMultiaddr());
    if (ca.ok() && ca->relay == relay) ++n;
  }
  return n;
}

// A CONNECT that cannot be read resets the stream at once; a malformed one gets a Malformed status
// first. The results of the status writes that precede a reset are discarded.
void RelayClient::serveStop(StreamPtr s) {
  s->SetDeadline(std::chrono::steady_clock::now() + kCircuitTimeout);
  BufferedReader r(ioOf(*s).read);
  auto msg = r.readDelimited(kMaxRelayMessage);
  if (!msg.ok()) {
    s->Reset();
    return;
  }
  auto sc = relay::parseStopConnect(*msg);
  if (!sc.ok()) {
    writeMsg(*s, relay::stopStatus(relay::kStatusMalformed));
    s->Reset();
    return;
  }
  if (Error e = writeMsg(*s, relay::stopStatus(relay::kStatusOK))) {
    s->Reset();
    return;
  }
  PeerID relayID = s->Connection()->RemotePeer();
  // Protected relays are exempt. For others, the count covers existing connections, so with 4
  // already relayed through a relay this one is refused.
  if (!h_.AsHost().ConnMgr().IsProtected(relayID, "") && circuitsVia(relayID) >= kMaxCircuitsViaStranger) {
    writeMsg(*s, relay::stopStatus(relay::kStatusResourceLimitExceeded));
    s->Reset();
    return;
  }
  Multiaddr relayFull = s->Connection()->RemoteMultiaddr();
  // The relay connection's remote address may lack /p2p, so it is appended to let circuitTo build
  // a full circuit address. If parsing fails, the address stays as it was.
  if (!relayFull.has(proto::P2P)) {
    auto m = Multiaddr::parse(relayFull.toString() + "/p2p/" + relayID.toString());
    if (m.ok()) relayFull = *m;
  }
  // This is the responder side: the remote peer is the initiator named in the stop message.
  auto c = upgrade(s, r.takePending(), false, sc->initiator, circuitTo(relayFull, sc->initiator), sc->limited);
  if (!c.ok()) s->Reset();
}

}  // namespace lk::p2p
