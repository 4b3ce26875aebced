/*
 * Gives the node's relay and identification server addresses as multiaddr text, built from
 * build-time host and peer ID settings; a set, non-empty environment variable replaces either
 * address whole.
 */
#include "talvocore/core/servers.h"

#include <cstdlib>

#ifndef LK_RELAY_HOST
#error "LK_RELAY_HOST is a build setting (src/talvocore/core/layer.cmake)"
#endif

namespace lk::core {

namespace {

std::string fromEnv(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the built-in address is used then.
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

std::string builtinRelayAddress() {
  return std::string("/dns4/") + LK_RELAY_HOST + "/udp/4006/quic-v1/p2p/" + LK_RELAY_PEER_ID;
}

std::string builtinIdentificationAddress() {
  return std::string("/dns4/") + LK_RELAY_HOST + "/udp/4016/quic-v1/p2p/" + LK_IDENT_PEER_ID;
}

std::string RelayAddress() { return fromEnv("LARKSPAN_RELAY", builtinRelayAddress()); }

std::string IdentificationAddress() { return fromEnv("LARKSPAN_RELAY_IDENT", builtinIdentificationAddress()); }

}  // namespace lk::core
