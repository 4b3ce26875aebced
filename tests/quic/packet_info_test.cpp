// Packet information on a socket bound to every address: each datagram's
// destination is read, and replies leave from it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <mutex>
#include <set>
#include <thread>

#include "loopback.h"
#include "quic/packet_info.h"
#include "support/netns.h"

using namespace lk::quic;
using namespace lk::quic::testing;
using namespace std::chrono_literals;

namespace {

// Gives only the address part of the socket address as text, with no port. Any family other than
// AF_INET is read as IPv6, and the result is compared with the case's plain address strings.
std::string Host(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, buf, sizeof buf);
  else inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, buf, sizeof buf);
  return buf;
}

// n bytes from the client to the server, then back bytes the other way (in
// segmented batches where the kernel has them); "" when all arrived.
std::string Exchange(Connection& client, Connection& server, std::size_t n, std::size_t back) {
  QuicError e;
  auto cs = client.OpenStream(In(2000ms), &e);
  if (!cs) return "open: " + e.message;
  // Every byte in each direction is the same, so the comparisons below catch only lost, extra or
  // cut-off data.
  std::string up(n, 'u'), down(back, 'd');
  // A short write counts as a failure, just like a write that reports an error.
  if (cs->Write(reinterpret_cast<const std::uint8_t*>(up.data()), up.size(), &e) != up.size())
    return "write: " + e.message;
  // Closing the write side lets the server's readAll stop at Eof rather than at its deadline.
  cs->CloseWrite();
  auto ss = server.AcceptStream(In(5000ms), &e);
  if (!ss) return "accept: " + e.message;
  // Reads until the stream reports an error. Whatever arrived before that error is still appended.
  // Eof counts as success (an empty string), and any other error returns its message.
  auto readAll = [](Stream& s, std::string* out) {
    s.SetReadDeadline(In(10000ms));
    std::uint8_t buf[65536];
    for (;;) {
      QuicError re;
      std::size_t k = s.Read(buf, sizeof buf, &re);
      out->append(reinterpret_cast<char*>(buf), k);
      if (re) return re.kind == QuicError::Kind::Eof ? std::string() : re.message;
    }
  };
  std::string got;
  // A content mismatch with no read error gives just "up: ", because r is empty in that case.
  if (std::string r = readAll(*ss, &got); !r.empty() || got != up) return "up: " + r;
  if (ss->Write(reinterpret_cast<const std::uint8_t*>(down.data()), down.size(), &e) != down.size())
    return "write back: " + e.message;
  ss->CloseWrite();
  got.clear();
  // The reply comes back on the same stream, and the client reads it through its own side.
  if (std::string r = readAll(*cs, &got); !r.empty() || got != down) return "down: " + r;
  return "";
}

}  // namespace

// A machine with two addresses on one interface: a peer that dials the second
// gets every answer from the second, though the kernel's own choice of source
// towards the peer is the first.
TEST(PacketInfo, RepliesLeaveFromTheAddressThePeerReached) {
  // netnsUnavailable returns a non-empty reason when network namespaces can't be used here, and
  // the test is skipped.
  if (std::string why = lk::test::netnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    const char* any;  // the server's bind address
    const char *first, *second, *prefix;
  } cases[] = {
      {"IPv4", "0.0.0.0", "10.77.0.1", "10.77.0.2", "/24"},
      {"IPv6", "[::]", "fd77::1", "fd77::2", "/64"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh namespace, so the addresses and interfaces of one case can't affect
    // the next.
    auto ns = lk::test::Netns::make();
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    bool v6 = std::string(c.name) == "IPv6";
    // One interface (one end of a pair whose other end idles) with both addresses.
    lk::Error r = (*ns)->sh({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    for (const char* a : {c.first, c.second}) {
      std::vector<std::string> cmd = {"ip", "addr", "add", std::string(a) + c.prefix, "dev", "v0"};
      // nodad makes IPv6 addresses usable at once, without waiting for duplicate address
      // detection.
      if (v6) cmd.push_back("nodad");
      if (!r) r = (*ns)->sh(cmd);
    }
    for (const char* dev : {"v0", "v1"})
      if (!r) r = (*ns)->sh({"ip", "link", "set", dev, "up"});
    ASSERT_FALSE(r) << r.message();

    // The client records the source of every datagram it reads.
    std::mutex mu;
    std::set<std::string> sources;
    std::size_t reads = 0;  // a read may carry several datagrams (receive offload)
    SocketOps ops;
    auto realRecv = ops.recvmmsg;
    // msg_name holds each datagram's sender, which is the server address the reply left from.
    // reads counts datagram entries, not recvmmsg calls.
    ops.recvmmsg = [&, realRecv](int fd, mmsghdr* v, unsigned n, int f) {
      int got = realRecv(fd, v, n, f);
      std::lock_guard<std::mutex> l(mu);
      for (int i = 0; i < got; i++) {
        sources.insert(Host(*static_cast<sockaddr_storage*>(v[i].msg_hdr.msg_name)));
        reads++;
      }
      return got;
    };
    Pair p;
    std::string err;
    (*ns)->enter([&] {
      p.server = Endpoint::Open(std::string(c.any) + ":0", &err);
      if (!p.server) return;
      p.server->Listen(p.serverSettings);
      std::string at = v6 ? "[" + std::string(c.first) + "]:0" : std::string(c.first) + ":0";
      // The client is bound to the first address, so the kernel's default source towards it would
      // also be the first.
      p.client = Endpoint::Open(at, &err, ops);
    });
    ASSERT_TRUE(p.server && p.client) << c.name << ": " << err;
    QuicError e;
    std::string to = v6 ? "[" + std::string(c.second) + "]" : c.second;
    // The client dials the second address. Every reply must come back from that address, or the
    // check below fails.
    p.cc = p.client->Dial(to + ":" + std::to_string(p.server->LocalPort()), p.clientSettings, In(5s), &e);
    ASSERT_TRUE(p.cc) << c.name << ": " << e.message;
    p.sc = p.server->Accept(In(5s), &e);
    ASSERT_TRUE(p.sc) << c.name << ": " << e.message;
    // The 2 MiB reply makes the server send many datagrams, so the source check covers far more
    // than the handshake.
    EXPECT_EQ(Exchange(*p.cc, *p.sc, 64 * 1024, 2 * 1024 * 1024), "") << c.name;
    p.cc->CloseWithError(0, "");
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> l(mu);
    // Requiring more than 10 reads keeps the single-source check below from passing on just a
    // handful of packets.
    EXPECT_GT(reads, 10u) << c.name;
    EXPECT_EQ(sources, std::set<std::string>{c.second}) << c.name;
  }
}

TEST(PacketInfo, DestinationsAndMessagesOfTheWrongLength) {
  struct Case {
    const char* name;
    int level, type;
    std::vector<std::uint8_t> data;
    std::string want;
  };
  // Builds raw in_pktinfo bytes on interface 3, with spec as the local address and dst as the
  // header destination. The broadcast case expects the spec address, not the header destination.
  auto v4 = [](const char* spec, const char* dst) {
    in_pktinfo pi{};
    pi.ipi_ifindex = 3;
    inet_pton(AF_INET, spec, &pi.ipi_spec_dst);
    inet_pton(AF_INET, dst, &pi.ipi_addr);
    auto* b = reinterpret_cast<const std::uint8_t*>(&pi);
    return std::vector<std::uint8_t>(b, b + sizeof pi);
  };
  auto v6 = [](const char* addr) {
    in6_pktinfo pi{};
    pi.ipi6_ifindex = 3;
    inet_pton(AF_INET6, addr, &pi.ipi6_addr);
    auto* b = reinterpret_cast<const std::uint8_t*>(&pi);
    return std::vector<std::uint8_t>(b, b + sizeof pi);
  };
  const Case cases[] = {
      {"IPv4 unicast", IPPROTO_IP, IP_PKTINFO, v4("10.0.0.2", "10.0.0.2"), "10.0.0.2"},
      {"IPv4 broadcast: the interface's address", IPPROTO_IP, IP_PKTINFO, v4("10.0.0.2", "10.0.0.255"), "10.0.0.2"},
      {"IPv6 global: no interface pinned", IPPROTO_IPV6, IPV6_PKTINFO, v6("fd00::2"), "fd00::2"},
      {"IPv6 link-local: its interface", IPPROTO_IPV6, IPV6_PKTINFO, v6("fe80::2"), "fe80::2%3"},
      {"IPv6 multicast: the kernel chooses", IPPROTO_IPV6, IPV6_PKTINFO, v6("ff02::1"), ""},
      {"IPv4 too short", IPPROTO_IP, IP_PKTINFO, {0xde, 0xad, 0xbe, 0xef}, ""},
      {"IPv4 too short again", IPPROTO_IP, IP_PKTINFO, {1, 2}, ""},
      {"IPv6 too short", IPPROTO_IPV6, IPV6_PKTINFO, {0x0a, 0xb0}, ""},
      {"no packet information", IPPROTO_IP, IP_TOS, {2}, ""},
  };
  // Reports come once per address family, so the record is reset first and again at the end. That
  // way the captured output holds exactly the two lines below, and later tests can report again.
  ResetPacketInfoReports();
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    // 64 bytes is more than any case's payload. The alignment lets the CMSG macros place the
    // header here.
    alignas(cmsghdr) std::uint8_t ctrl[CMSG_SPACE(64)] = {};
    msghdr m{};
    m.msg_control = ctrl;
    // The control length matches the payload, so CMSG_FIRSTHDR finds exactly this one header.
    m.msg_controllen = CMSG_SPACE(c.data.size());
    cmsghdr* h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = c.level;
    h->cmsg_type = c.type;
    // cmsg_len holds the true payload length, which is how the 4-byte and 2-byte cases show up as
    // too short.
    h->cmsg_len = CMSG_LEN(c.data.size());
    std::memcpy(CMSG_DATA(h), c.data.data(), c.data.size());
    PathSource got = DestinationOf(m);
    EXPECT_EQ(got.String(), c.want) << c.name;
    // A case expecting an empty string also expects the destination to be unknown.
    EXPECT_EQ(got.Known(), !c.want.empty()) << c.name;
  }
  // Once per address family, with the bytes in hexadecimal.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Received IPv4 packet info control message of unexpected length 4: deadbeef\n"
            "Received IPv6 packet info control message of unexpected length 2: 0ab0\n");
  ResetPacketInfoReports();
}
