// The QUIC transport's connections as the QUIC layer sees them: the settings
// each dialled and accepted connection is made with.
#include "p2p/quic_transport.h"

#include <gtest/gtest.h>

#include "quic/connection.h"

namespace lk::p2p {
namespace {

using namespace std::chrono_literals;

// Dials and listeners install a window-increase hook that grants an increase
// once the connection is registered with its transport, and refuses one for
// a connection that is not (yet, or any more).
TEST(Transport, WindowIncreasesAreGrantedOnlyToRegisteredConnections) {
  auto k1 = generateEd25519(), k2 = generateEd25519();
  auto server = NewTransport(*k1, {}, {WithDatagrams()});
  auto client = NewTransport(*k2, {}, {WithDatagrams()});
  ASSERT_TRUE(server.ok() && client.ok());
  ASSERT_FALSE((*server)->Listen("127.0.0.1", 0, {}));
  ASSERT_FALSE((*client)->Listen("127.0.0.1", 0, {}));
  auto ctx = Context::withTimeout(Context::background(), 10s);
  auto dialled = (*client)->Dial(ctx, "127.0.0.1:" + std::to_string((*server)->LocalPort()),
                                 PeerID::fromPublicKey(k1->publicKey()));
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto accepted = (*server)->Accept(ctx);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();

  quic::Connection& dc = (*dialled)->Quic();
  quic::Connection& ac = (*accepted)->Quic();
  auto dialHook = dc.Config().allowConnectionWindowIncrease;
  auto listenHook = ac.Config().allowConnectionWindowIncrease;
  ASSERT_TRUE(dialHook) << "dial without a window-increase hook";
  ASSERT_TRUE(listenHook) << "listener without a window-increase hook";
  EXPECT_TRUE(dialHook(dc, 32u << 20));
  EXPECT_TRUE(listenHook(ac, 32u << 20));
  // Each transport knows only its own connections.
  EXPECT_FALSE(dialHook(ac, 1u << 20));
  EXPECT_FALSE(listenHook(dc, 1u << 20));

  // Once the wrapper is gone, the connection is no longer registered.
  auto raw = dc.shared_from_this();
  dialled->reset();
  EXPECT_FALSE(dialHook(*raw, 1u << 20));
  raw.reset();
  (*client)->Close();
  (*server)->Close();
}

}  // namespace
}  // namespace lk::p2p
