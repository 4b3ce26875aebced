/*
 * Tests that the relay and identification addresses come from the `LARKSPAN_RELAY` and
 * `LARKSPAN_RELAY_IDENT` environment variables when they are set, and otherwise from the built-in
 * values, which must be `/dns4/` QUIC addresses that `parseRelayAddr` accepts.
 */
#include "talvocore/core/servers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/text.h"
#include "p2p/peer_id.h"
#include "talvocore/core/relay_health.h"

namespace lk::core {
namespace {

TEST(Servers, EnvironmentOverridesTheBuiltInAddresses) {
  ::unsetenv("LARKSPAN_RELAY");
  ::setenv("LARKSPAN_RELAY_IDENT", "", 1);
  // `LARKSPAN_RELAY` is unset but `LARKSPAN_RELAY_IDENT` is set to an empty string, so both the
  // missing case and the empty case must fall back to the built-in address.
  EXPECT_EQ(RelayAddress(), builtinRelayAddress());
  EXPECT_EQ(IdentificationAddress(), builtinIdentificationAddress());
  for (const auto& [addr, port] : {std::pair{builtinRelayAddress(), "/udp/4006/quic-v1/p2p/"},
                                   std::pair{builtinIdentificationAddress(), "/udp/4016/quic-v1/p2p/"}}) {
    EXPECT_TRUE(hasPrefix(addr, "/dns4/")) << addr;
    // Each built-in address must carry its own fixed port: 4006 for the relay and 4016 for
    // identification.
    EXPECT_NE(addr.find(port), std::string::npos) << addr;
    // A default `PeerID` is enough here: the check is only that the built-in text parses as a
    // relay address.
    EXPECT_TRUE(parseRelayAddr(p2p::PeerID{}, addr).ok()) << addr;
  }
  ::setenv("LARKSPAN_RELAY", "/ip4/127.0.0.1/udp/1/quic-v1/p2p/x", 1);
  ::setenv("LARKSPAN_RELAY_IDENT", "/ip4/127.0.0.1/udp/2/quic-v1/p2p/y", 1);
  EXPECT_EQ(RelayAddress(), "/ip4/127.0.0.1/udp/1/quic-v1/p2p/x");
  EXPECT_EQ(IdentificationAddress(), "/ip4/127.0.0.1/udp/2/quic-v1/p2p/y");
  ::unsetenv("LARKSPAN_RELAY");
  ::unsetenv("LARKSPAN_RELAY_IDENT");
}

}  // namespace
}  // namespace lk::core
