#pragma once
// The node's long-lived private key in "identity.json" of the state directory:
// {"private_key":"<standard base64 of the key protobuf>"} and a line feed,
// mode 0600. New keys are Ed25519; any libp2p key type loads.
#include <functional>
#include <string>

#include "base/error.h"
#include "p2p/keys.h"

namespace lk::core {

// Marker wrapped by every failure to decode a readable identity file.
const Error& errBrokenIdentity();

// Creates the state directory (0700), loads the key, or creates one when the
// file is missing or broken (a broken file is set aside first). A file that
// group or others may access, or that cannot be read, is an error.
Result<p2p::PrivateKey> LoadOrCreateIdentity(const std::string& stateDir);

// Test seam: called after the new key's temporary file is complete and just
// before it is linked into place.
using IdentityHook = std::function<void(const std::string& identityPath)>;
Result<p2p::PrivateKey> LoadOrCreateIdentity(const std::string& stateDir, const IdentityHook& beforeLink);

}  // namespace lk::core
