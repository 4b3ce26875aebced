#include "p2p/relay_client.h"

namespace lk::p2p {

std::vector<std::string> relaySecurityProtocols(bool enableNoise) {
  std::vector<std::string> out;
  if (enableNoise) out.emplace_back(kNoiseProtocol);
  out.emplace_back(kTlsProtocol);
  return out;
}

void RelayClient::Install() {}
void RelayClient::Stop() {}

Result<Reservation> RelayClient::Reserve(const ContextPtr&, const AddrInfo&) {
  return Error::New("circuit relay client not available");
}

Result<HostConnPtr> RelayClient::DialCircuit(const ContextPtr&, const PeerID&, const Multiaddr&) {
  return Error::New("circuit relay client not available");
}

void RelayClient::serveStop(StreamPtr s) { s->Reset(); }

}  // namespace lk::p2p
