/*
 * Tests for the forwarding registry: loopback address validation, forward and service validation
 * with the order in which their checks report, and the on-disk JSON config encoder and decoder
 * against a golden file. Pairing is simulated by a predicate that accepts only one peer.
 */
#include "talvocore/forward/registry.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace lk::forward {
namespace {

const std::string kPeerA = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
const std::string kPeerB = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// Only kPeerA counts as paired, so kPeerB passes the format checks and fails only the pairing
// check.
bool pairedA(const std::string& p) { return p == kPeerA; }

// Success maps to an empty string, so an expected "" in the tables below means the input is valid.
std::string errText(const Error& e) { return e ? e.message() : ""; }

TEST(LoopbackAddr, Cases) {
  struct Case {
    std::string addr, err;
  } cases[] = {
      {"127.0.0.1:80", ""},
      {"127.200.3.4:65535", ""},
      {"[::1]:8080", ""},
      {"10.0.0.1:80", "only numeric loopback IP is allowed: \"10.0.0.1:80\""},
      {"localhost:80", "only numeric loopback IP is allowed: \"localhost:80\""},
      {"[::]:80", "only numeric loopback IP is allowed: \"[::]:80\""},
      {"0.0.0.0:80", "only numeric loopback IP is allowed: \"0.0.0.0:80\""},
      {"127.0.0.1:0", "invalid port in \"127.0.0.1:0\""},
      {"127.0.0.1:65536", "invalid port in \"127.0.0.1:65536\""},
      {"127.0.0.1:+80", "invalid port in \"127.0.0.1:+80\""},
      {"127.0.0.1:http", "invalid port in \"127.0.0.1:http\""},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
  };
  // Only numeric loopback hosts with a decimal port from 1 to 65535 pass. Names, wildcard and
  // non-loopback addresses fail, as do ports with a sign or out of range. Malformed host:port text
  // reports the split error.
  for (const Case& c : cases) EXPECT_EQ(errText(validLoopbackAddr(c.addr)), c.err) << c.addr;
}

TEST(Validate, ForwardChecksInOrder) {
  struct Case {
    Forward f;
    std::string err;
  } cases[] = {
      {{"web", "tcp", "127.0.0.1:80", kPeerA, "larkspan"}, ""},
      {{"w/eb", "tcp", "10.0.0.1:80", "bad", "larkspan"}, "invalid forward ID, service ID or protocol"},
      {{"web", "sctp", "127.0.0.1:80", kPeerA, "larkspan"}, "invalid forward ID, service ID or protocol"},
      {{"web", "tcp", "127.0.0.1:80", kPeerA, ""}, "invalid forward ID, service ID or protocol"},
      {{"web", "tcp", "10.0.0.1:80", "bad", "x"}, "invalid listen: only numeric loopback IP is allowed: \"10.0.0.1:80\""},
      {{"web", "udp", "127.0.0.1:0", kPeerA, "x"}, "invalid listen: invalid port in \"127.0.0.1:0\""},
      {{"web", "tcp", "127.0.0.1:80", kPeerB, "x"}, "forward peer " + kPeerB + " has not been paired"},
  };
  // Inputs with several faults show the check order: ID, protocol and service first, then the
  // listen address, then the peer. The second case is bad in all of these but reports only the
  // first.
  for (const Case& c : cases) EXPECT_EQ(errText(validateForward(c.f, pairedA)), c.err) << c.f.ID;
  Error bad = validateForward({"web", "tcp", "127.0.0.1:80", "not-a-peer", "x"}, pairedA);
  ASSERT_TRUE(bad);
  // Only the prefix is compared, because the rest of the message comes from the peer ID parser.
  EXPECT_EQ(bad.message().rfind("invalid forward peer: ", 0), 0u) << bad.message();
}

TEST(Validate, ServiceChecksInOrder) {
  // One more than the 64-peer limit.
  std::vector<std::string> tooMany(65, kPeerA);
  struct Case {
    Service s;
    std::string err;
  } cases[] = {
      {{"larkspan", "tcp", "127.0.0.1:8080", {kPeerA}}, ""},
      {{"", "tcp", "1.2.3.4:1", {}}, "invalid service ID or protocol (tcp/udp)"},
      {{"s", "TCP", "127.0.0.1:1", {kPeerA}}, "invalid service ID or protocol (tcp/udp)"},
      {{"s", "udp", "1.2.3.4:1", {}}, "invalid target: only numeric loopback IP is allowed: \"1.2.3.4:1\""},
      {{"s", "udp", "127.0.0.1:1", {}}, "service requires 1-64 allowed peers"},
      {{"s", "udp", "127.0.0.1:1", tooMany}, "service requires 1-64 allowed peers"},
      {{"s", "udp", "127.0.0.1:1", {kPeerA, kPeerB}}, "allowed peer " + kPeerB + " has not been paired"},
  };
  for (const Case& c : cases) EXPECT_EQ(errText(validateService(c.s, pairedA)), c.err) << c.s.ID;
  Error bad = validateService({"s", "tcp", "127.0.0.1:1", {kPeerA, "nope", kPeerB}}, pairedA);
  ASSERT_TRUE(bad);
  // The malformed "nope" is reported before the unpaired kPeerB that follows it, because each
  // entry is checked for format before pairing.
  EXPECT_EQ(bad.message().rfind("invalid allowed peer: ", 0), 0u) << bad.message();
}

TEST(DiskConfig, MatchesGoldenFileAndReadsBack) {
  std::vector<Service> services = {{"larkspan", "tcp", "127.0.0.1:8080", {kPeerA, kPeerB}}};
  std::vector<Forward> forwards = {{"b-dns", "udp", "[::1]:5353", kPeerA, "dns_1"},
                                   {"a.web", "tcp", "127.0.0.1:18080", kPeerB, "larkspan"}};
  std::string text = encodeDiskConfig(services, forwards);
  // The encoded text must match the golden file byte for byte.
  EXPECT_EQ(text, test::readAll(std::string(LK_SOURCE_DIR) + "/tests/forward/golden/application.json"));

  auto back = decodeDiskConfig(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Services, services);
  ASSERT_EQ(back->Forwards.size(), 2u);
  // The forwards come back ordered by ID ("a.web" before "b-dns"), not in the order they were
  // given.
  EXPECT_EQ(back->Forwards[0].ID, "a.web");
}

TEST(DiskConfig, EmptyListsAreNull) {
  // Empty lists are written as null, with two-space indentation and a trailing newline.
  EXPECT_EQ(encodeDiskConfig({}, {}), "{\n  \"version\": 1,\n  \"services\": null,\n  \"forwards\": null\n}\n");
}

TEST(DiskConfig, RefusesWhatIsNotAVersionOneDocument) {
  // The rejected inputs are empty text, non-JSON, a non-object, a wrong or missing version,
  // forwards that are not an array, a member with the wrong type, and trailing text after the
  // object.
  for (std::string text : {"", "not json", "[]", "{\"version\":2}", "{}", "{\"version\":1,\"forwards\":{}}",
                           "{\"version\":1,\"forwards\":[{\"id\":5}]}", "{\"version\":1} trailing"}) {
    EXPECT_FALSE(decodeDiskConfig(text).ok()) << text;
  }
  // Member names match without regard to case; unknown members are ignored.
  auto ok = decodeDiskConfig(R"({"Version":1,"extra":true,"FORWARDS":[{"ID":"x","listen":"127.0.0.1:1"}],"services":null})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_EQ(ok->Forwards.size(), 1u);
  EXPECT_EQ(ok->Forwards[0].ID, "x");
}

}  // namespace
}  // namespace lk::forward
