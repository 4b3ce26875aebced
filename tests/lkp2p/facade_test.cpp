// The facade interface's pure parts and the stand-in used without a node.
#include "lkp2p/facade.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/temp_dir.h"

namespace lk::lkp2p {
namespace {

// Every id, the empty one included, maps into 39000 to 47999. Pinning the empty id's port catches
// a change to the mapping itself, which the range checks alone would miss.
TEST(PortFor, HashRange) {
  EXPECT_EQ(PortFor(""), 46261);
  for (const char* id : {"a", "12D3KooWabc", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"}) {
    int p = PortFor(id);
    EXPECT_GE(p, 39000);
    EXPECT_LE(p, 47999);
  }
}

// The state JSON lists "error" before "state". The first Start fails and moves the state from
// "off" to "error" with that failure's message. Code and ConnectInternal then report "p2p not
// started", and Restart returns false.
TEST(UnavailableFacade, StartFailsAndStateSaysSo) {
  test::TempDir dir;
  UnavailableFacade f;
  EXPECT_EQ(f.State(), R"({"error":"","state":"off"})");
  Error e = f.Start(dir.file("p2p/state"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(f.State(), R"({"error":")" + e.message() + R"(","state":"error"})");
  EXPECT_TRUE(f.Start("/elsewhere").ok());  // later calls do nothing
  EXPECT_EQ(f.Code().error().message(), "p2p not started");
  EXPECT_EQ(f.ConnectInternal("x").error().message(), "p2p not started");
  EXPECT_FALSE(f.Restart());
}

// PeerOf reads peer_id from base64url-encoded JSON. Empty input, input that is not base64 and JSON
// that is not an object all give "".
TEST(UnavailableFacade, PeerOfReadsTheCode) {
  UnavailableFacade f;
  EXPECT_EQ(f.PeerOf(base64RawURLEncode(R"({"version":1,"peer_id":"12D3KooWx","addrs":[]})")), "12D3KooWx");
  EXPECT_EQ(f.PeerOf(""), "");
  EXPECT_EQ(f.PeerOf("!!!"), "");
  EXPECT_EQ(f.PeerOf(base64RawURLEncode("[1]")), "");
}

}  // namespace
}  // namespace lk::lkp2p
