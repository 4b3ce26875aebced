// A server under a flood of Initials: undecryptable ones leave nothing behind,
// half-open handshakes past the budget are answered with Retry, and a real
// client still connects quickly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "loopback.h"
#include "quic/address_validation.h"

using namespace lk::quic;
using namespace lk::quic::testing;
using namespace std::chrono_literals;

namespace {

// Builds an IPv4 loopback address inside a sockaddr_storage. Every caller passes
// sizeof(sockaddr_in) as its length. Port 0 lets bind pick an ephemeral port.
sockaddr_storage Loopback(std::uint16_t port) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  return s;
}

// The first datagram of a fresh client: a valid Initial with a ClientHello.
std::vector<std::uint8_t> ClientInitial(std::uint16_t port) {
  // A throwaway client engine whose reset-token function writes zeros. Only its first datagram is
  // kept, so each call yields an Initial with fresh random connection IDs.
  ConnectionEngine c(true, TestSettings(), Loopback(port), ConnectionId::Random(8), ConnectionId{},
                     [](const ConnectionId&, std::uint8_t out[16]) { std::memset(out, 0, 16); }, Now());
  std::string err;
  EXPECT_TRUE(c.Start(Now(), &err)) << err;
  TxBatch tx;
  c.WritePackets(tx, Now());
  // An empty vector means the engine produced nothing to send. The first test catches that with
  // its size check.
  if (tx.Empty()) return {};
  const auto& e = tx.Entries().front();
  return std::vector<std::uint8_t>(tx.Data(e), tx.Data(e) + e.len);
}

// Same header, payload that does not decrypt.
std::vector<std::uint8_t> JunkInitial() {
  std::vector<std::uint8_t> d = {0xc3, 0, 0, 0, 1, 8};  // Initial, version 1, 8-byte destination ID
  auto dcid = ConnectionId::Random(8);
  d.insert(d.end(), dcid.b, dcid.b + 8);
  d.push_back(0);  // no source ID
  d.push_back(0);  // no token
  // At this point d holds 16 bytes: 6 of header, the 8-byte ID and two empty lengths. The two-byte
  // length field follows, so rest = 1200 - 16 - 2 = 1182 bytes of packet number and payload, and
  // the datagram totals exactly 1200.
  std::size_t rest = 1200 - d.size() - 2;
  // Two-byte QUIC varint: 0x40 marks the two-byte form, and the high bits of rest follow. 1182
  // encodes as 0x44 0x9e.
  d.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
  d.push_back(static_cast<std::uint8_t>(rest & 0xff));
  // The filler takes the place of packet number and ciphertext. It cannot authenticate, so the
  // packet can never open.
  d.resize(1200, 0xab);
  return d;
}

struct Udp {
  int fd;
  Udp() {
    // The socket is non-blocking so CountRetries can drain it with recv until no data is left,
    // instead of blocking.
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_storage me = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof(sockaddr_in));
  }
  ~Udp() { close(fd); }
  void Send(std::uint16_t port, const std::vector<std::uint8_t>& d) const {
    sockaddr_storage to = Loopback(port);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
  }
  // Counts Retry packets among what arrives within `wait`.
  int CountRetries(std::chrono::milliseconds wait) const {
    int n = 0;
    auto end = Now() + wait;
    while (Now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Polls in 10 ms slices so the loop rechecks the deadline. A timeout or error simply loops
      // again.
      if (poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buf[2048];
      ssize_t k;
      // Drains every queued datagram. On this non-blocking socket recv stops returning data once
      // the queue is empty.
      while ((k = recv(fd, buf, sizeof buf, 0)) > 0)
        if ((buf[0] & 0xf0) == 0xf0) n++;
    }
    return n;
  }
};

}  // namespace

TEST(AddressValidation, InitialOpensOnlyForRealInitials) {
  auto real = ClientInitial(4433);
  ASSERT_GE(real.size(), 1200u);
  auto junk = JunkInitial();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> d;
    bool opens;
  } cases[] = {{"client Initial", real, true}, {"junk payload", junk, false}};
  auto flipped = real;
  // Flips one bit near the end of the datagram, leaving the header bytes intact.
  flipped[flipped.size() - 20] ^= 1;
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"one bit changed", flipped, false});
  for (auto& c : all) {
    PacketHeader h;
    // ParseHeader returns null on success. Every case, the junk and flipped ones included, must
    // parse, so only InitialOpens tells them apart.
    ASSERT_EQ(ParseHeader(c.d.data(), c.d.size(), 8, h), nullptr) << c.name;
    auto copy = c.d;
    EXPECT_EQ(InitialOpens(c.d.data(), c.d.size(), h), c.opens) << c.name;
    // The copy taken before the call shows the datagram is left unmodified, whether or not it
    // opens.
    EXPECT_EQ(copy, c.d) << c.name << ": the datagram was changed";
  }
}

TEST(AddressValidation, RetryTokensBindAddressIdsAndTime) {
  RetryTokens tokens;
  auto initial = ClientInitial(4433);
  PacketHeader h;
  ASSERT_EQ(ParseHeader(initial.data(), initial.size(), 8, h), nullptr);
  sockaddr_storage from = Loopback(5000);
  Time t0 = Now();
  std::uint8_t retry[256];
  // The Retry answers header h from `from` at t0. A zero length means no Retry was written.
  std::size_t n = tokens.WriteRetry(retry, sizeof retry, h, from, t0);
  ASSERT_GT(n, 0u);
  // The integrity tag is checked against the client's original destination ID, as the client
  // itself would check it.
  ASSERT_TRUE(VerifyRetryIntegrity(h.dcid, retry, n));
  PacketHeader rh;
  ASSERT_EQ(ParseHeader(retry, n, 8, rh), nullptr);
  ASSERT_EQ(rh.type, PacketType::Retry);
  // The Retry is addressed to the client's source ID.
  EXPECT_EQ(rh.dcid, h.scid);
  // The client's second Initial goes to the Retry's source ID with its token.
  PacketHeader second = h;
  second.dcid = rh.scid;
  second.token = rh.token;
  second.tokenLen = rh.tokenLen;
  ConnectionId odcid;
  // One second later, from the same address and to the Retry's ID, the token is accepted. The
  // original destination ID comes back through odcid.
  EXPECT_TRUE(tokens.Check(second, from, t0 + 1s, &odcid));
  EXPECT_EQ(odcid, h.dcid);
  EXPECT_FALSE(tokens.Check(second, Loopback(5001), t0, &odcid)) << "another port";
  // One second past kLifetime the same token is rejected.
  EXPECT_FALSE(tokens.Check(second, from, t0 + RetryTokens::kLifetime + 1s, &odcid)) << "expired";
  PacketHeader otherId = second;
  otherId.dcid = ConnectionId::Random(8);
  EXPECT_FALSE(tokens.Check(otherId, from, t0, &odcid)) << "another destination ID";
  // A separate RetryTokens instance rejects tokens written by another.
  EXPECT_FALSE(RetryTokens().Check(second, from, t0, &odcid)) << "another server's key";
}

TEST(HalfOpen, FloodOfInitialsDoesNotKeepARealClientOut) {
  Pair p;
  // A 5 s handshake idle timeout keeps the abandoned handshakes alive for the whole test, so they
  // still count while the real client connects.
  p.serverSettings.handshakeIdleTimeout = 5s;
  ASSERT_TRUE(p.Listen());
  std::uint16_t port = p.server->LocalPort();
  // Valid ClientHellos that never go on, from many source ports, well past the
  // budget; junk Initials at about 1000 per second throughout.
  std::vector<std::unique_ptr<Udp>> senders;
  // 64 sockets on distinct ephemeral ports, so the hellos come from many source addresses.
  for (int i = 0; i < 64; i++) senders.push_back(std::make_unique<Udp>());
  std::vector<std::vector<std::uint8_t>> hellos;
  for (int i = 0; i < 300; i++) hellos.push_back(ClientInitial(port));
  // Round-robin: 300 hellos over 64 senders comes to about five per socket.
  for (std::size_t i = 0; i < hellos.size(); i++) senders[i % senders.size()]->Send(port, hellos[i]);
  std::atomic<bool> stop{false};
  std::thread junk([&] {
    Udp u;
    while (!stop) {
      // Ten junk Initials every 10 ms give roughly 1000 per second until stop is set.
      for (int i = 0; i < 10; i++) u.Send(port, JunkInitial());
      std::this_thread::sleep_for(10ms);
    }
  });
  int retries = 0;
  // Each socket is read for 5 ms in turn, about 320 ms in all. A Retry to any sender counts.
  for (auto& s : senders) retries += s->CountRetries(5ms);
  EXPECT_GT(retries, 0) << "past the budget the server asks for address validation";

  auto t0 = Now();
  ASSERT_TRUE(p.Connect());
  // The real client must connect within one second despite the flood.
  EXPECT_LT(Now() - t0, 1s);
  QuicError e;
  // Opening a stream and having the server accept it shows the connection carries data, not just a
  // finished handshake.
  auto s = p.cc->OpenStream(In(1000ms), &e);
  ASSERT_TRUE(s) << e.message;
  const char msg[] = "through the flood";
  s->Write(reinterpret_cast<const std::uint8_t*>(msg), sizeof msg, &e);
  EXPECT_TRUE(p.sc->AcceptStream(In(1000ms), &e)) << e.message;
  // The junk thread sends until here. It is joined before the captured port and stop go out of
  // scope.
  stop = true;
  junk.join();
}
