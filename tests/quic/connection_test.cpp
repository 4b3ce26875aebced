// Our client against our server over loopback.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "connection_access.h"
#include "loopback.h"
#include "quic/default_recovery.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "udp_proxy.h"

using namespace lk::quic;
using namespace lk::quic::testing;

namespace {
std::string ReadAll(Stream& s, QuicError* err) {
  std::string out;
  std::uint8_t buf[65536];
  for (;;) {
    QuicError e;
    std::size_t n = s.Read(buf, sizeof buf, &e);
    out.append(reinterpret_cast<char*>(buf), n);
    if (e) {
      if (e.kind != QuicError::Kind::Eof && err) *err = e;
      return out;
    }
  }
}
}  // namespace

TEST(Connection, HandshakeAndEcho) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  EXPECT_EQ(p.cc->Alpn(), "lk-test");
  EXPECT_EQ(p.sc->Alpn(), "lk-test");
  EXPECT_EQ(p.cc->PeerCertificates().size(), 1u);
  QuicError e;
  auto s = p.cc->OpenStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(s) << e.message;
  const std::string msg = "hello over quic";
  ASSERT_EQ(s->Write(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size(), &e), msg.size());
  ASSERT_FALSE(s->CloseWrite());
  auto ss = p.sc->AcceptStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(ss) << e.message;
  EXPECT_EQ(ss->Id(), 0u);
  std::string got = ReadAll(*ss, &e);
  EXPECT_EQ(got, msg);
  ss->Write(reinterpret_cast<const std::uint8_t*>(got.data()), got.size(), &e);
  ss->CloseWrite();
  EXPECT_EQ(ReadAll(*s, &e), msg);
  EXPECT_FALSE(e) << e.message;
}

TEST(Connection, BulkTransferBothWaysByteExact) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  QuicError e;
  const std::size_t kSize = 32 << 20;
  std::vector<std::uint8_t> data(kSize);
  for (std::size_t i = 0; i < kSize; i++) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  auto s = p.cc->OpenStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(s);
  std::thread writer([&] {
    QuicError we;
    for (std::size_t off = 0; off < kSize; off += 100000) s->Write(data.data() + off, std::min<std::size_t>(100000, kSize - off), &we);
    s->CloseWrite();
  });
  auto ss = p.sc->AcceptStream(In(std::chrono::seconds(5)), &e);
  ASSERT_TRUE(ss);
  // The server echoes everything back while the client is still sending.
  std::thread echo([&] {
    std::vector<std::uint8_t> buf(1 << 16);
    QuicError re;
    for (;;) {
      std::size_t n = ss->Read(buf.data(), buf.size(), &re);
      if (n) ss->Write(buf.data(), n, &re);
      if (re) break;
    }
    ss->CloseWrite();
  });
  std::string back = ReadAll(*s, &e);
  writer.join();
  echo.join();
  EXPECT_FALSE(e) << e.message;
  ASSERT_EQ(back.size(), kSize);
  EXPECT_TRUE(std::memcmp(back.data(), data.data(), kSize) == 0);
  auto st = p.cc->GetStats();
  std::printf("packets sent %llu lost %llu size %zu\n", (unsigned long long)st.packetsSent, (unsigned long long)st.packetsLost, st.packetSize);
}

namespace {
void WriteString(Stream& s, const std::string& t) {
  QuicError e;
  s.Write(reinterpret_cast<const std::uint8_t*>(t.data()), t.size(), &e);
}
std::vector<std::uint8_t> Data(std::size_t n) {
  std::vector<std::uint8_t> d(n);
  for (std::size_t i = 0; i < n; i++) d[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
  return d;
}
// Sends data on a new client stream and checks the server reads it byte-exact.
// A connected pair and one stream the server has accepted and read the
// opening byte of, so that what follows on it is the test's own.
void OpenAcceptedStream(Pair& p, std::shared_ptr<Stream>& s, std::shared_ptr<Stream>& ss) {
  ASSERT_TRUE(p.Connect());
  QuicError e;
  s = p.cc->OpenStream(In(std::chrono::seconds(1)), &e);
  ASSERT_TRUE(s);
  WriteString(*s, "x");
  ss = p.sc->AcceptStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(ss);
  std::uint8_t first;
  ASSERT_EQ(ss->Read(&first, 1, &e), 1u);
}
// Sends data over a new stream, in writes of `chunk` bytes (all at once when
// 0), and checks the server reads exactly that.
void TransferExact(Pair& p, const std::vector<std::uint8_t>& data, std::size_t chunk = 0) {
  QuicError e;
  auto s = p.cc->OpenStream(In(std::chrono::seconds(5)), &e);
  ASSERT_TRUE(s) << e.message;
  if (chunk == 0) chunk = data.size();
  std::thread w([&] {
    QuicError we;
    for (std::size_t off = 0; off < data.size(); off += chunk)
      s->Write(data.data() + off, std::min(chunk, data.size() - off), &we);
    s->CloseWrite();
  });
  auto ss = p.sc->AcceptStream(In(std::chrono::seconds(5)), &e);
  ASSERT_TRUE(ss) << e.message;
  std::string got = ReadAll(*ss, &e);
  w.join();
  EXPECT_FALSE(e) << e.message;
  ASSERT_EQ(got.size(), data.size());
  EXPECT_EQ(std::memcmp(got.data(), data.data(), data.size()), 0);
}
}  // namespace

TEST(Connection, PeerSeesTransportParametersOfTheSettings) {
  Pair p;
  for (Settings* s : {&p.serverSettings, &p.clientSettings}) {
    s->initialStreamReceiveWindow = 16 << 20;
    s->initialConnectionReceiveWindow = 32 << 20;
    s->maxIncomingStreams = s->maxIncomingUniStreams = 1000;
    s->maxIdleTimeout = std::chrono::seconds(60);
    s->enableDatagrams = true;
  }
  ASSERT_TRUE(p.Connect());
  for (const auto& tp : {p.cc->PeerParams(), p.sc->PeerParams()}) {
    EXPECT_EQ(tp.initialMaxStreamsBidi, 1000u);
    EXPECT_EQ(tp.initialMaxStreamsUni, 1000u);
    EXPECT_EQ(tp.initialMaxData, 33554432u);
    EXPECT_EQ(tp.initialMaxStreamDataBidiLocal, 16777216u);
    EXPECT_EQ(tp.initialMaxStreamDataBidiRemote, 16777216u);
    EXPECT_EQ(tp.initialMaxStreamDataUni, 16777216u);
    EXPECT_EQ(tp.maxIdleTimeoutMs, 60000u);
    EXPECT_EQ(tp.maxAckDelayMs, 26u);
    EXPECT_EQ(tp.ackDelayExponent, 3u);
    EXPECT_EQ(tp.maxUdpPayloadSize, 1452u);
    EXPECT_TRUE(tp.disableActiveMigration);
    EXPECT_EQ(tp.activeConnectionIdLimit, 4u);
    EXPECT_EQ(tp.maxDatagramFrameSize.value_or(0), 16383u);
  }
  Pair q;  // datagrams off: the parameter is absent and sending fails
  ASSERT_TRUE(q.Connect());
  EXPECT_FALSE(q.cc->PeerParams().maxDatagramFrameSize.has_value());
  EXPECT_EQ(q.cc->MaxDatagramSize(), 0u);
  std::uint8_t b = 1;
  EXPECT_EQ(q.cc->SendDatagram(&b, 1).message, "datagram support disabled");
}

TEST(Connection, DatagramsBothWays) {
  Pair p;
  p.serverSettings.enableDatagrams = p.clientSettings.enableDatagrams = true;
  // The size limit under test must not grow with a path MTU probe mid-test.
  p.serverSettings.disablePathMtuDiscovery = p.clientSettings.disablePathMtuDiscovery = true;
  ASSERT_TRUE(p.Connect());
  std::size_t max = p.cc->MaxDatagramSize();
  EXPECT_GE(max, 1200u);
  auto big = Data(max + 1);
  EXPECT_TRUE(p.cc->SendDatagram(big.data(), big.size()));  // too large
  auto d = Data(max);
  ASSERT_FALSE(p.cc->SendDatagram(d.data(), d.size()));
  QuicError e;
  auto got = p.sc->ReceiveDatagram(In(std::chrono::seconds(2)), &e);
  EXPECT_EQ(got, d) << e.message;
  ASSERT_FALSE(p.sc->SendDatagram(d.data(), 10));
  got = p.cc->ReceiveDatagram(In(std::chrono::seconds(2)), &e);
  EXPECT_EQ(got.size(), 10u);
  got = p.cc->ReceiveDatagram(In(std::chrono::milliseconds(50)), &e);
  EXPECT_EQ(e.kind, QuicError::Kind::Timeout);
}

namespace {
// Whether a UDP datagram holds a long-header Handshake packet (coalesced or not).
bool HoldsHandshakePacket(const std::uint8_t* d, std::size_t n) {
  auto varint = [&](std::size_t& off, std::uint64_t& v) {
    if (off >= n) return false;
    std::size_t len = std::size_t{1} << (d[off] >> 6);
    if (off + len > n) return false;
    v = d[off] & 0x3f;
    for (std::size_t i = 1; i < len; i++) v = (v << 8) | d[off + i];
    off += len;
    return true;
  };
  std::size_t off = 0;
  while (off < n && (d[off] & 0x80)) {
    int type = (d[off] >> 4) & 3;
    if (type == 2) return true;
    std::size_t o = off + 5;
    if (o >= n) return false;
    o += 1 + d[o];
    if (o >= n) return false;
    o += 1 + d[o];
    std::uint64_t v = 0;
    if (type == 0 && (!varint(o, v) || (o += v) > n)) return false;
    if (!varint(o, v)) return false;
    off = o + v;
  }
  return false;
}
}  // namespace

// The client's first 1-RTT packets can reach the server before the handshake
// completes there (here its Finished is lost once); a datagram they carry must
// not be lost with them.
TEST(Connection, DatagramSentBeforeTheServerCompletesArrives) {
  Pair p;
  p.serverSettings.enableDatagrams = p.clientSettings.enableDatagrams = true;
  ASSERT_TRUE(p.Listen());
  UdpProxy proxy(p.server->LocalPort());
  std::atomic<bool> dropped{false};
  proxy.SetFilter([&](bool toServer, const std::uint8_t* d, std::size_t n) {
    return !(toServer && HoldsHandshakePacket(d, n) && !dropped.exchange(true));
  });
  std::string err;
  p.client = Endpoint::Open("127.0.0.1:0", &err);
  ASSERT_TRUE(p.client) << err;
  QuicError e;
  p.cc = p.client->Dial("127.0.0.1:" + std::to_string(proxy.Port()), p.clientSettings, In(std::chrono::seconds(5)), &e);
  ASSERT_TRUE(p.cc) << e.message;
  auto d = Data(100);
  ASSERT_FALSE(p.cc->SendDatagram(d.data(), d.size()));
  p.sc = p.server->Accept(In(std::chrono::seconds(5)), &e);
  ASSERT_TRUE(p.sc) << e.message;
  EXPECT_TRUE(dropped);
  EXPECT_EQ(p.sc->ReceiveDatagram(In(std::chrono::seconds(2)), &e), d) << e.message;
}

TEST(Connection, SmallWindowsGrowAndKeyUpdatesKeepDataExact) {
  Pair p;
  for (Settings* s : {&p.serverSettings, &p.clientSettings}) {
    s->initialStreamReceiveWindow = 16 * 1024;
    s->maxStreamReceiveWindow = 256 * 1024;
    s->initialConnectionReceiveWindow = 24 * 1024;
    s->maxConnectionReceiveWindow = 512 * 1024;
    s->keyUpdateInterval = 300;
  }
  std::uint64_t asked = 0;
  p.serverSettings.allowConnectionWindowIncrease = [&](Connection&, std::uint64_t d) {
    asked += d;
    return true;
  };
  ASSERT_TRUE(p.Connect());
  TransferExact(p, Data(8 << 20));
  EXPECT_GT(asked, 0u);
  EXPECT_GT(p.cc->GetStats().keyUpdates, 2u);
  EXPECT_GT(p.sc->GetStats().keyUpdates, 2u);
}

// A writing thread sends what it wrote itself while the loop sends what
// acknowledgements let go. With every send slowed, a pass that built later
// packets would often hand them to the kernel before an earlier pass's: the
// receiver then acknowledges around a gap, and the sender counts the
// overtaken packets lost (hundreds of 12,000 here). Loopback loses nothing
// by itself at this rate.
TEST(Connection, PacketsLeaveInTheOrderTheyWereNumbered) {
  SocketOps slowSends;
  slowSends.sendmsg = [](int fd, const msghdr* m, int flags) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return ::sendmsg(fd, m, flags);
  };
  Pair p;
  std::string err;
  p.client = Endpoint::Open("127.0.0.1:0", &err, slowSends);
  ASSERT_TRUE(p.client) << err;
  ASSERT_TRUE(p.Connect());
  TransferExact(p, Data(16 << 20), 256 * 1024);
  EXPECT_EQ(p.cc->GetStats().packetsLost, 0u);
}

TEST(Connection, StreamLimitBlocksOpenUntilAStreamEnds) {
  Pair p;
  p.serverSettings.maxIncomingStreams = 2;
  ASSERT_TRUE(p.Connect());
  QuicError e;
  auto a = p.cc->OpenStream(In(std::chrono::seconds(1)), &e);
  auto b = p.cc->OpenStream(In(std::chrono::seconds(1)), &e);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(p.cc->OpenStream(In(std::chrono::milliseconds(100)), &e));
  EXPECT_EQ(e.kind, QuicError::Kind::Timeout);
  // Finish stream a on both sides: the server grants one more stream.
  WriteString(*a, "x");
  a->CloseWrite();
  auto sa = p.sc->AcceptStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(sa);
  EXPECT_EQ(ReadAll(*sa, &e), "x");
  sa->CloseWrite();
  EXPECT_EQ(ReadAll(*a, &e), "");
  auto c = p.cc->OpenStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(c) << e.message;
  EXPECT_EQ(c->Id(), 8u);
}

TEST(Connection, ResetAndStopSendingReachThePeer) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  QuicError e;
  auto s = p.cc->OpenStream(In(std::chrono::seconds(1)), &e);
  WriteString(*s, "partial");
  auto ss = p.sc->AcceptStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(ss);
  std::uint8_t buf[16];
  ss->Read(buf, 7, &e);
  s->Reset(7);
  QuicError re;
  for (int i = 0; i < 100 && !re; i++) ss->Read(buf, sizeof buf, &re);
  EXPECT_EQ(re.kind, QuicError::Kind::StreamReset);
  EXPECT_EQ(re.code, 7u);
  // The server asks the client to stop sending on a second stream.
  auto s2 = p.cc->OpenStream(In(std::chrono::seconds(1)), &e);
  WriteString(*s2, "y");
  auto ss2 = p.sc->AcceptStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(ss2);
  ss2->StopSending(9);
  QuicError we;
  auto chunk = Data(64 * 1024);
  s2->SetWriteDeadline(In(std::chrono::seconds(3)));
  for (int i = 0; i < 400 && !we; i++) s2->Write(chunk.data(), chunk.size(), &we);
  EXPECT_EQ(we.kind, QuicError::Kind::StopSending) << we.message;
  EXPECT_EQ(we.code, 9u);
}

// A reader waiting with a sink: arrivals go to the sink on the receiving
// thread, whatever the sink leaves comes back to the reader, all in stream
// order; the end and a reset reach the reader as they would a plain Read.
TEST(Connection, ReadOrSinkKeepsOrderAndHandsBackTheRest) {
  Pair p;
  std::shared_ptr<Stream> s, ss;
  ASSERT_NO_FATAL_FAILURE(OpenAcceptedStream(p, s, ss));
  QuicError e;

  const auto data = Data(1 << 20);
  std::string out;  // the sink's bytes and the reader's, in the order they were delivered
  std::size_t sinkCalls = 0, sunk = 0, handedBack = 0;
  bool sinkOnReader = false;
  const std::thread::id reader = std::this_thread::get_id();
  ReadSink sink = [&](const std::uint8_t* d, std::size_t n) {
    sinkOnReader |= std::this_thread::get_id() == reader;
    // Every third offer is only half taken, as a full socket would.
    std::size_t k = ++sinkCalls % 3 == 0 ? n / 2 : n;
    out.append(reinterpret_cast<const char*>(d), k);
    sunk += k;
    return k;
  };
  std::thread writer([&] {
    QuicError we;
    for (std::size_t off = 0; off < data.size(); off += 16384) {
      s->Write(data.data() + off, 16384, &we);
      if (off % (128 * 1024) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    s->CloseWrite();
  });
  std::vector<std::uint8_t> buf(8192);
  QuicError re;
  for (;;) {
    std::size_t n = ss->ReadOrSink(buf.data(), buf.size(), sink, &re);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    handedBack += n;
    if (re || n == 0) break;
  }
  writer.join();
  EXPECT_EQ(re.kind, QuicError::Kind::Eof) << re.message;
  ASSERT_EQ(out.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const std::uint8_t*>(out.data())));
  EXPECT_GT(sunk, 0u);
  EXPECT_GT(handedBack, 0u);
  EXPECT_FALSE(sinkOnReader);

  // A reset while the reader waits ends its call with the peer's code.
  auto s2 = p.cc->OpenStream(In(std::chrono::seconds(1)), &e);
  WriteString(*s2, "y");
  auto ss2 = p.sc->AcceptStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(ss2);
  std::uint8_t first;
  ASSERT_EQ(ss2->Read(&first, 1, &e), 1u);
  std::thread resetter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s2->Reset(5);
  });
  QuicError resetErr;
  ReadSink takeAll = [](const std::uint8_t*, std::size_t n) { return n; };
  EXPECT_EQ(ss2->ReadOrSink(buf.data(), buf.size(), takeAll, &resetErr), 0u);
  resetter.join();
  EXPECT_EQ(resetErr.kind, QuicError::Kind::StreamReset) << resetErr.message;
  EXPECT_EQ(resetErr.code, 5u);
}

// A reader waiting with a sink and a reply source: each request goes to the
// sink on the receiving thread, and the answer it prepares is taken from the
// reply source on that thread and sent in order, without the reader's call
// returning. Once the stream is quiet, the source is no longer asked, and
// is told so by one call without a buffer.
TEST(Connection, ReplySourceAnswersFromTheReceivingThreadAndStopsWhenQuiet) {
  Pair p;
  std::shared_ptr<Stream> s, ss;
  ASSERT_NO_FATAL_FAILURE(OpenAcceptedStream(p, s, ss));

  std::mutex mu;
  std::string answer;  // what the source has still to give
  std::atomic<int> sourceCalls{0}, endCalls{0};
  std::atomic<bool> lastWasEnd{false};
  std::atomic<std::size_t> sourceBytes{0};
  std::atomic<bool> onReader{false};
  const std::thread::id reader = std::this_thread::get_id();
  ReadSink sink = [&](const std::uint8_t* d, std::size_t n) {
    std::lock_guard<std::mutex> l(mu);
    for (std::size_t i = 0; i < n; i++) answer += static_cast<char>(std::toupper(d[i]));
    return n;
  };
  ReplySource reply = [&](std::uint8_t* buf, std::size_t room) -> std::size_t {
    sourceCalls++;
    onReader = onReader || std::this_thread::get_id() == reader;
    if (!buf) {
      EXPECT_EQ(room, 0u);
      endCalls++;
      lastWasEnd = true;
      return 0;
    }
    lastWasEnd = false;
    std::lock_guard<std::mutex> l(mu);
    // Answers come in small pieces, as from a socket.
    std::size_t k = std::min({answer.size(), room, std::size_t{3}});
    std::memcpy(buf, answer.data(), k);
    answer.erase(0, k);
    sourceBytes += k;
    return k;
  };
  // A loop held off past its window (a loaded machine) is no longer asked:
  // what is left of an answer is then sent by this thread, as the forward's
  // own reader would. It takes all of it at once, after any piece the loop
  // took, which the loop writes before it lets the connection go.
  auto sendPending = [&] {
    std::string rest;
    {
      std::lock_guard<std::mutex> l(mu);
      rest.swap(answer);
    }
    if (!rest.empty()) WriteString(*ss, rest);
  };
  auto readAnswer = [&](std::size_t n, std::chrono::milliseconds limit) {
    std::string got(n, '\0');
    std::size_t have = 0;
    Time end = Now() + limit;
    while (have < n && Now() < end) {
      QuicError e;
      s->SetReadDeadline(In(std::chrono::milliseconds(50)));
      std::size_t k = s->Read(reinterpret_cast<std::uint8_t*>(got.data()) + have, n - have, &e);
      if (k == 0) sendPending();
      have += k;
    }
    got.resize(have);
    return got;
  };
  std::vector<std::uint8_t> buf(4096);
  QuicError re;
  std::size_t back = 0;
  std::atomic<bool> returned{false};
  std::thread waiting;
  // A request sent before the reader waits is read by the reader itself:
  // then it waits again and the request goes once more.
  for (int tries = 0;; tries++) {
    ASSERT_LT(tries, 20);
    back = 0;
    returned = false;
    waiting = std::thread([&] {
      back = ss->ReadOrSink(buf.data(), buf.size(), sink, reply, &re);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    WriteString(*s, "p");
    std::string got = readAnswer(1, std::chrono::milliseconds(2000));
    if (got == "P") break;
    if (!returned) s->CloseWrite();  // nothing came back at all: end the call before failing
    waiting.join();
    ASSERT_EQ(back, 1u);
  }

  for (const std::string req : {"hello", "ping-pong", "abc"}) {
    WriteString(*s, req);
    std::string want = req;
    for (auto& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string got = readAnswer(want.size(), std::chrono::milliseconds(2000));
    EXPECT_EQ(got, want);
    if (got != want) break;
  }
  EXPECT_FALSE(onReader);
  EXPECT_GT(sourceBytes.load(), 0u);
  // Quiet: the window closes, the source hears so, and the loop sleeps
  // instead of asking.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int calls = sourceCalls;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sourceCalls, calls);
  EXPECT_TRUE(lastWasEnd);
  EXPECT_GE(endCalls.load(), 1);

  // The reader's own call is still waiting; the end reaches it as before.
  s->CloseWrite();
  waiting.join();
  EXPECT_EQ(back, 0u);
  EXPECT_EQ(re.kind, QuicError::Kind::Eof) << re.message;
}

// A reader woken while its reply window is open (another thread's wake-up
// that the loop's sink then made pointless) waits on with that window: the
// loop keeps asking its source and, when the window closes, tells it so. A
// source left untold keeps thinking it is asked, and a forward that raised
// its socket's wake-up threshold for that while would never lower it again.
TEST(Connection, ReaderWokenInItsReplyWindowKeepsTheWindowAndHearsItsEnd) {
  Pair p;
  std::shared_ptr<Stream> s, ss;
  ASSERT_NO_FATAL_FAILURE(OpenAcceptedStream(p, s, ss));
  std::atomic<bool> asked{false};  // between a call with a buffer and the end call
  std::atomic<int> ends{0};
  ReadSink sink = [](const std::uint8_t*, std::size_t n) { return n; };
  ReplySource reply = [&](std::uint8_t* buf, std::size_t) -> std::size_t {
    if (buf) {
      asked = true;
    } else {
      asked = false;
      ends++;
    }
    return 0;
  };
  std::vector<std::uint8_t> buf(4096);
  QuicError re;
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    while (!returned) {
      // A request that came before the reader waited is read by the call itself.
      if (ss->ReadOrSink(buf.data(), buf.size(), sink, reply, &re) == 0) returned = true;
    }
  });
  // The reader ends with the stream, whatever the checks below found.
  struct EndReader {
    Stream& s;
    std::thread& t;
    ~EndReader() {
      if (!t.joinable()) return;
      s.CloseWrite();
      t.join();
    }
  } endReader{*s, reader};
  // The window is 100 us: on a busy machine many tries may miss it, so the
  // tries are bounded by time, not by count.
  bool woken = false;
  for (Time stop = Now() + std::chrono::seconds(30); !woken && Now() < stop;) {
    WriteString(*s, "q");
    Time until = Now() + std::chrono::milliseconds(100);
    while (!asked && Now() < until) std::this_thread::yield();
    auto held = ConnectionTestAccess::Hold(*p.sc);
    woken = ConnectionTestAccess::WakeReaderInWindow(*p.sc, ss->Id(), std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(woken) << "the loop never asked the source within its window";
  int endsAtWake = ends;
  Time until = Now() + std::chrono::seconds(2);
  while (ends == endsAtWake && Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(ends.load(), endsAtWake) << "the window closed without a word to its source";
  EXPECT_FALSE(asked);
  s->CloseWrite();
  reader.join();
  EXPECT_EQ(re.kind, QuicError::Kind::Eof) << re.message;
}

TEST(Connection, ReadDeadline) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  QuicError e;
  auto s = p.cc->OpenStream(In(std::chrono::seconds(1)), &e);
  s->SetReadDeadline(In(std::chrono::milliseconds(50)));
  std::uint8_t b;
  auto t0 = Now();
  EXPECT_EQ(s->Read(&b, 1, &e), 0u);
  EXPECT_EQ(e.kind, QuicError::Kind::Timeout);
  EXPECT_LT(Now() - t0, std::chrono::seconds(2));
}

// Blocked stream calls wait on their own stream: data for one stream goes to
// its reader while another stays blocked, a new deadline reaches a blocked
// reader, and the connection's end reaches every one.
TEST(Connection, BlockedStreamCallsWakeForTheirOwnStream) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  QuicError e;
  auto a = p.cc->OpenStream(In(std::chrono::seconds(2)), &e);
  auto b = p.cc->OpenStream(In(std::chrono::seconds(2)), &e);
  auto c = p.cc->OpenStream(In(std::chrono::seconds(2)), &e);
  ASSERT_TRUE(a && b && c);
  for (auto* s : {&a, &b, &c}) (*s)->Write(reinterpret_cast<const std::uint8_t*>("x"), 1, &e);
  std::shared_ptr<Stream> served[3];
  for (auto& s : served) {
    s = p.sc->AcceptStream(In(std::chrono::seconds(2)), &e);
    ASSERT_TRUE(s) << e.message;
    std::uint8_t x;
    ASSERT_EQ(s->Read(&x, 1, &e), 1u);
  }
  // The client's three streams each get a blocked reader.
  std::atomic<int> aDone{0}, bGot{0}, cDone{0};
  QuicError aErr, cErr;
  std::thread ta([&] {
    std::uint8_t x;
    a->Read(&x, 1, &aErr);
    aDone = 1;
  });
  std::thread tb([&] {
    std::uint8_t x;
    QuicError be;
    bGot = static_cast<int>(b->Read(&x, 1, &be));
  });
  std::thread tc([&] {
    std::uint8_t x;
    c->Read(&x, 1, &cErr);
    cDone = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Stream ids are in opening order on both sides.
  std::shared_ptr<Stream> sb;
  for (auto& s : served)
    if (s->Id() == b->Id()) sb = s;
  ASSERT_TRUE(sb);
  sb->Write(reinterpret_cast<const std::uint8_t*>("y"), 1, &e);
  tb.join();
  EXPECT_EQ(bGot.load(), 1);
  EXPECT_EQ(aDone.load(), 0);
  EXPECT_EQ(cDone.load(), 0);
  c->SetReadDeadline(Now());
  tc.join();
  EXPECT_EQ(cErr.kind, QuicError::Kind::Timeout) << cErr.message;
  EXPECT_EQ(aDone.load(), 0);
  p.cc->CloseWithError(7, "done");
  ta.join();
  EXPECT_EQ(aErr.kind, QuicError::Kind::Application) << aErr.message;
}

TEST(Connection, CloseWithErrorReachesThePeer) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  p.cc->CloseWithError(42, "bye");
  QuicError e;
  EXPECT_FALSE(p.sc->AcceptStream(In(std::chrono::seconds(3)), &e));
  EXPECT_EQ(e.kind, QuicError::Kind::Application);
  EXPECT_EQ(e.code, 42u);
  EXPECT_TRUE(e.remote);
  EXPECT_NE(e.message.find("bye"), std::string::npos);
  EXPECT_EQ(p.cc->Err().code, 42u);
  EXPECT_FALSE(p.cc->Err().remote);
}

// An idle endpoint's loop sleeps until the idle timeout. A write sent by the
// application thread itself arms the loss timer: the sleeping loop must wake
// for it and repeat the lost packet, and a close from the application thread
// must wake it at once. The same where the loop's timed wait is missing and a
// timerfd stands in.
TEST(Connection, ApplicationThreadsWakeTheSleepingLoop) {
  SocketOps noPwait2;
  noPwait2.epollPwait2 = [](int, epoll_event*, int, const timespec*) {
    errno = ENOSYS;
    return -1;
  };
  for (const SocketOps& ops : {SocketOps{}, noPwait2}) {
    Pair p;
    p.clientSettings.maxIdleTimeout = p.serverSettings.maxIdleTimeout = std::chrono::seconds(30);
    std::string err;
    p.server = Endpoint::Open("127.0.0.1:0", &err, ops);
    p.client = Endpoint::Open("127.0.0.1:0", &err, ops);
    ASSERT_TRUE(p.server && p.client) << err;
    p.server->Listen(p.serverSettings);
    UdpProxy proxy(p.server->LocalPort());
    ASSERT_TRUE(p.Connect(proxy.Port()));
    QuicError e;
    auto s = p.cc->OpenStream(In(std::chrono::seconds(2)), &e);
    ASSERT_TRUE(s) << e.message;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both loops asleep
    std::atomic<int> dropped{0};
    proxy.SetFilter([&](bool toServer, const std::uint8_t*, std::size_t n) {
      return !(toServer && n > 100 && dropped.fetch_add(1) == 0);
    });
    const std::string msg(500, 'x');
    ASSERT_EQ(s->Write(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size(), &e), msg.size()) << e.message;
    auto ss = p.sc->AcceptStream(In(std::chrono::seconds(5)), &e);
    ASSERT_TRUE(ss) << e.message;
    std::string got(msg.size(), '\0');
    std::size_t n = 0;
    while (n < got.size()) {
      ss->SetReadDeadline(In(std::chrono::seconds(5)));
      std::size_t k = ss->Read(reinterpret_cast<std::uint8_t*>(got.data()) + n, got.size() - n, &e);
      ASSERT_TRUE(k || !e) << e.message;
      n += k;
    }
    EXPECT_EQ(got, msg);
    EXPECT_GE(dropped.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.cc->CloseWithError(5, "done");
    EXPECT_FALSE(p.sc->AcceptStream(In(std::chrono::seconds(5)), &e));
    EXPECT_EQ(e.code, 5u) << e.message;
  }
}

TEST(Connection, StatelessResetEndsTheConnection) {
  Pair p;
  ASSERT_TRUE(p.Listen());
  UdpProxy proxy(p.server->LocalPort());
  std::mutex mu;
  ConnectionId serverCid;
  proxy.SetFilter([&](bool toServer, const std::uint8_t* d, std::size_t n) {
    if (toServer && n > 9 && !(d[0] & 0x80)) {
      std::lock_guard<std::mutex> l(mu);
      serverCid = ConnectionId(d + 1, 8);
    }
    return true;
  });
  ASSERT_TRUE(p.Connect(proxy.Port()));
  QuicError e;
  auto s = p.cc->OpenStream(In(std::chrono::seconds(1)), &e);
  WriteString(*s, "hi");
  ASSERT_TRUE(p.sc->AcceptStream(In(std::chrono::seconds(2)), &e));
  std::vector<std::uint8_t> reset(40, 0x33);
  reset[0] = 0x41;
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_FALSE(serverCid.empty());
    p.server->ResetToken(serverCid, reset.data() + reset.size() - 16);
  }
  proxy.SetFilter([](bool, const std::uint8_t*, std::size_t) { return false; });
  proxy.SendToClient(reset.data(), reset.size());
  EXPECT_TRUE(p.cc->WaitClosed(In(std::chrono::seconds(3))));
  EXPECT_EQ(p.cc->Err().kind, QuicError::Kind::StatelessReset);
}

TEST(Connection, VersionNegotiation) {
  std::string err;
  auto server = Endpoint::Open("127.0.0.1:0", &err);
  server->Listen(TestSettings());
  // A client of an unknown version gets a version negotiation packet listing version 1.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server->LocalPort());
  std::vector<std::uint8_t> pkt(1200, 0);
  std::uint8_t hdr[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
  std::memcpy(pkt.data(), hdr, sizeof hdr);
  sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t buf[1500];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  PacketHeader h;
  ASSERT_EQ(ParseHeader(buf, static_cast<std::size_t>(n), 8, h), nullptr);
  ASSERT_EQ(h.type, PacketType::VersionNegotiation);
  EXPECT_EQ(h.dcid, ConnectionId(hdr + 15, 4));
  bool v1 = false;
  for (std::size_t i = 0; i < h.versionCount; i++) v1 |= h.versions[4 * i + 3] == 1 && h.versions[4 * i] == 0;
  EXPECT_TRUE(v1);

  // Our client, answered with a list without version 1, gives up.
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fake = socket(AF_INET, SOCK_DGRAM, 0);
  bind(fake, reinterpret_cast<sockaddr*>(&me), sizeof me);
  socklen_t ml = sizeof me;
  getsockname(fake, reinterpret_cast<sockaddr*>(&me), &ml);
  std::thread answer([&] {
    setsockopt(fake, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t k = recvfrom(fake, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (k <= 0) return;
    PacketHeader ch;
    if (ParseHeader(buf, static_cast<std::size_t>(k), 8, ch) != nullptr) return;
    std::uint8_t vn[128];
    std::uint32_t other = 0xff00001d;
    std::size_t len = WriteVersionNegotiation(vn, sizeof vn, ch.dcid, ch.scid, &other, 1);
    // The writer adds a reserved version of its own; neither is version 1.
    sendto(fake, vn, len, 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  auto client = Endpoint::Open("127.0.0.1:0", &err);
  QuicError e;
  auto c = client->Dial("127.0.0.1:" + std::to_string(ntohs(me.sin_port)), TestSettings(), In(std::chrono::seconds(3)), &e);
  answer.join();
  EXPECT_FALSE(c);
  EXPECT_EQ(e.kind, QuicError::Kind::VersionNegotiation) << e.message;
  Settings noV1 = TestSettings();
  noV1.versions = {0xff00001d};
  EXPECT_FALSE(client->Dial("127.0.0.1:1", noV1, In(std::chrono::seconds(1)), &e));
  EXPECT_EQ(e.message, "unknown QUIC version");
  close(fd);
  close(fake);
  client->Close();
  server->Close();
}

TEST(Connection, ContextsEndBlockingCalls) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  QuicError e;
  // A deadline of the context.
  auto t0 = Now();
  EXPECT_FALSE(p.sc->AcceptStream(lk::Context::withTimeout(lk::Context::background(), std::chrono::milliseconds(50)), &e));
  EXPECT_EQ(e.kind, QuicError::Kind::Canceled);
  EXPECT_LT(Now() - t0, std::chrono::seconds(2));
  // A cancellation from another thread.
  auto ctx = lk::Context::withCancel(lk::Context::background());
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ctx->cancel();
  });
  EXPECT_FALSE(p.server->Accept(ctx, &e));
  canceler.join();
  EXPECT_EQ(e.kind, QuicError::Kind::Canceled);
  EXPECT_EQ(e.message, "context canceled");
  // A live context lets the calls through.
  auto live = lk::Context::background();
  auto s = p.cc->OpenStream(live, &e);
  ASSERT_TRUE(s);
  WriteString(*s, "z");
  EXPECT_TRUE(p.sc->AcceptStream(live, &e));
}
