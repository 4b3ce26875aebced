#pragma once
// The operator's relay and identification servers as the node reaches them:
// LARKSPAN_RELAY and LARKSPAN_RELAY_IDENT when set and not empty, else the
// built-in addresses of this build (a /dns4/ host name with the relay on UDP
// 4006 and the identification server on UDP 4016, each with its peer ID).
#include <string>

namespace lk::core {

std::string RelayAddress();
std::string IdentificationAddress();

// The built-in addresses of this build.
std::string builtinRelayAddress();
std::string builtinIdentificationAddress();

}  // namespace lk::core
