/*
 * Tests the secure channels and the yamux multiplexer that run over a raw byte pipe.
 * NoiseHandshake is driven one message at a time through three messages with payloads, then split
 * into a send cipher and a receive cipher per side. secureNoise and secureTls each wrap a whole
 * pipe end and check the remote peer ID. The yamux tests start Session objects on pipe ends, write
 * hand-built frames with encodeHeader, and check flow control, the pending-stream limit, pings,
 * and that malformed frames close the session. Session readers run in a TaskGroup, so sessions are
 * closed before the group is.
 */
#include <gtest/gtest.h>

#include <thread>

#include "p2p/noise.h"
#include "p2p/tls_stream.h"
#include "p2p/pb/noise.pb.h"
#include "p2p/yamux.h"
#include "pipe.h"

namespace lk::p2p {
namespace {

using namespace std::chrono_literals;
using testing::rawPipe;

// Flips the lowest bit of one byte; an index past the end leaves the message unchanged.
Bytes flip(Bytes m, std::size_t at) {
  if (at < m.size()) m.at(at) = static_cast<char>(m.at(at) ^ 1);
  return m;
}

// Fixed key material makes these key pairs the same on every run.
Key32 key32(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

TEST(Noise, HandshakeAgreesOnKeysAndHash) {
  auto si = X25519KeyPair::fromPrivate(key32(1)), sr = X25519KeyPair::fromPrivate(key32(2));
  ASSERT_TRUE(si.ok() && sr.ok());
  NoiseHandshake ini(true, *si), res(false, *sr);
  auto m1 = ini.writeMessage("");
  ASSERT_TRUE(m1.ok());
  // With an empty payload, the first message is only the 32-byte ephemeral key.
  EXPECT_EQ(m1->size(), 32u);
  ASSERT_TRUE(res.readMessage(*m1).ok());
  auto m2 = res.writeMessage("responder payload");
  ASSERT_TRUE(m2.ok());
  // 32 bytes of ephemeral key, 48 bytes of static key (32 plus a 16-byte tag), and the 17-byte
  // payload plus its 16-byte tag give 113 bytes.
  EXPECT_EQ(m2->size(), 32u + 48 + 17 + 16);
  auto p2 = ini.readMessage(*m2);
  ASSERT_TRUE(p2.ok()) << p2.error().message();
  EXPECT_EQ(*p2, "responder payload");
  auto m3 = ini.writeMessage("initiator payload");
  ASSERT_TRUE(m3.ok());
  auto p3 = res.readMessage(*m3);
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(*p3, "initiator payload");
  EXPECT_TRUE(ini.complete() && res.complete());
  EXPECT_EQ(ini.handshakeHash(), res.handshakeHash());
  EXPECT_EQ(ini.remoteStatic(), sr->pub);
  EXPECT_EQ(res.remoteStatic(), si->pub);

  // Each side gets a send cipher and a receive cipher; the initiator's send cipher pairs with the
  // responder's receive cipher.
  auto [iSend, iRecv] = ini.split();
  auto [rSend, rRecv] = res.split();
  auto c = iSend.encrypt("", "hello");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*rRecv.decrypt("", *c), "hello");
  auto back = rSend.encrypt("", "world");
  EXPECT_EQ(*iRecv.decrypt("", *back), "world");
  // A replayed frame fails: the nonce has moved on.
  EXPECT_FALSE(rRecv.decrypt("", *c).ok());
}

TEST(Noise, DamagedHandshakeMessagesFail) {
  auto si = X25519KeyPair::generate(), sr = X25519KeyPair::generate();
  struct Case {
    const char* name;
    int msg;  // which message to damage (2 or 3)
    std::function<Bytes(Bytes)> damage;
  };
  // The offsets follow the layout checked above. In the second message bytes 32 to 79 hold the
  // encrypted static key, so byte 40 falls inside it and a cut at 60 ends it early. The third
  // message begins with its encrypted static key.
  const Case cases[] = {
      {"second truncated", 2, [](Bytes m) { return m.substr(0, 60); }},
      {"second static flipped", 2, [](Bytes m) { return flip(m, 40); }},
      {"second payload flipped", 2, [](Bytes m) { return flip(m, m.size() - 1); }},
      {"third truncated", 3, [](Bytes m) { return m.substr(0, 20); }},
      {"third static flipped", 3, [](Bytes m) { return flip(m, 3); }},
  };
  for (const auto& c : cases) {
    // Each case builds a fresh pair of handshakes, so one damaged message cannot affect the next
    // case.
    NoiseHandshake ini(true, *si), res(false, *sr);
    ASSERT_TRUE(res.readMessage(*ini.writeMessage("")).ok());
    Bytes m2 = *res.writeMessage("p");
    if (c.msg == 2) {
      EXPECT_FALSE(ini.readMessage(c.damage(m2)).ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(ini.readMessage(m2).ok());
    EXPECT_FALSE(res.readMessage(c.damage(*ini.writeMessage("q"))).ok()) << c.name;
  }
  // A low-order ephemeral key (all zeros) gives no shared secret: the
  // responder's answer, which needs one, fails.
  {
    NoiseHandshake lowOrder(false, *sr);
    auto read = lowOrder.readMessage(Bytes(32, '\0'));
    // Refusal at either step passes, at reading the key or at writing the answer that needs the
    // secret.
    EXPECT_TRUE(!read.ok() || !lowOrder.writeMessage("p").ok());
  }
  // Out of turn.
  NoiseHandshake res(false, *sr);
  // A responder must read before it writes, and its first read must be a well-formed message.
  EXPECT_FALSE(res.writeMessage("").ok());
  EXPECT_FALSE(res.readMessage(Bytes(10, 'x')).ok());
}

TEST(Noise, PayloadProvesTheHostKey) {
  auto host = generateEd25519();
  auto st = X25519KeyPair::generate();
  auto p = makeNoisePayload(*host, st->pub);
  ASSERT_TRUE(p.ok());
  // On success the verified payload yields the host's identity key.
  auto k = verifyNoisePayload(*p, st->pub);
  ASSERT_TRUE(k.ok()) << k.error().message();
  EXPECT_TRUE(*k == host->publicKey());
  // Signed for another static key, missing fields, garbage.
  EXPECT_FALSE(verifyNoisePayload(*p, key32(9)).ok());
  pb::NoiseHandshakePayload noSig;
  noSig.set_identity_key(host->publicKey().marshal());
  EXPECT_FALSE(verifyNoisePayload(noSig.SerializeAsString(), st->pub).ok());
  EXPECT_FALSE(verifyNoisePayload("\xff\xff\xff", st->pub).ok());
}

TEST(Noise, SecureConnOverAPipe) {
  auto a = generateEd25519(), b = generateEd25519();
  auto [ea, eb] = rawPipe();
  PeerID idA = PeerID::fromPublicKey(a->publicKey()), idB = PeerID::fromPublicKey(b->publicKey());
  Result<SecureResult> rb = Error::New("not run");
  // The init-capture copies the pipe end into the thread. The responder passes an empty PeerID and
  // still learns idA from the handshake.
  std::thread t([&, eb = eb] { rb = secureNoise(eb, {}, *b, false, PeerID()); });
  auto ra = secureNoise(ea, {}, *a, true, idB);
  t.join();
  ASSERT_TRUE(ra.ok()) << ra.error().message();
  ASSERT_TRUE(rb.ok()) << rb.error().message();
  EXPECT_EQ(ra->remote, idB);
  EXPECT_EQ(rb->remote, idA);
  // More than one frame's worth each way.
  Bytes big(200000, 'z');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  // The writer runs on its own thread since the pipe does not take all the data until the reader
  // drains it; a false Write result means success.
  std::thread w([&] { EXPECT_FALSE(ra->conn->Write(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())); });
  Bytes got;
  std::uint8_t buf[70000];
  while (got.size() < big.size()) {
    auto n = rb->conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  w.join();
  EXPECT_EQ(got, big);

  // The initiator refuses a responder that is not the expected peer.
  auto [xa, xb] = rawPipe();
  std::thread t2([&, xb = xb] { secureNoise(xb, {}, *b, false, PeerID()); });
  // The initiator expects idA but the responder holds b's key, so the handshake must fail with a
  // mismatch.
  auto wrong = secureNoise(xa, {}, *a, true, idA);
  // Resetting the initiator's end unblocks the responder thread so that join can return.
  xa->Reset();
  t2.join();
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("peer id mismatch"), std::string::npos);
}

TEST(TlsStream, SecuresABytePipeAndChecksThePeer) {
  auto a = generateEd25519(), b = generateEd25519();
  PeerID idA = PeerID::fromPublicKey(a->publicKey()), idB = PeerID::fromPublicKey(b->publicKey());
  auto [ea, eb] = rawPipe();
  Result<SecureResult> rb = Error::New("not run");
  std::thread t([&, eb = eb] { rb = secureTls(eb, {}, *b, false, PeerID()); });
  auto ra = secureTls(ea, {}, *a, true, idB);
  t.join();
  ASSERT_TRUE(ra.ok()) << ra.error().message();
  ASSERT_TRUE(rb.ok()) << rb.error().message();
  EXPECT_EQ(ra->remote, idB);
  EXPECT_EQ(rb->remote, idA);
  Bytes big(100000, 'q');
  std::thread w([&] {
    EXPECT_FALSE(ra->conn->Write(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
    // CloseWrite sends the end that makes the reader's loop see a zero-length read.
    ra->conn->CloseWrite();
  });
  Bytes got;
  std::uint8_t buf[20000];
  for (;;) {
    auto n = rb->conn->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  w.join();
  EXPECT_EQ(got, big);

  auto [xa, xb] = rawPipe();
  std::thread t2([&, xb = xb] {
    auto r = secureTls(xb, {}, *b, false, PeerID());
    // The responder resets its own end whatever the outcome, so neither side waits for the other.
    xb->Reset();
  });
  auto wrong = secureTls(xa, {}, *a, true, idA);
  xa->Reset();
  t2.join();
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("peer id mismatch"), std::string::npos) << wrong.error().message();
}

TEST(Yamux, HeaderCodec) {
  yamux::Header h{yamux::Type::WindowUpdate, yamux::SYN | yamux::ACK, 0x01020304, 0xa0b0c0d0};
  Bytes b = yamux::encodeHeader(h);
  // Twelve bytes in big-endian order: version 0, type byte 01 for WindowUpdate, flags 0003 for
  // SYN|ACK, then the stream ID and the length.
  EXPECT_EQ(hexEncode(b), "0001000301020304a0b0c0d0");
  auto d = yamux::decodeHeader(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->type, h.type);
  EXPECT_EQ(d->flags, h.flags);
  EXPECT_EQ(d->streamID, h.streamID);
  EXPECT_EQ(d->length, h.length);
  // Eleven bytes is one short of a header and is refused.
  EXPECT_FALSE(yamux::decodeHeader(b.substr(0, 11)).ok());
  Bytes v1 = b;
  v1[0] = 1;
  EXPECT_FALSE(yamux::decodeHeader(v1).ok());
  Bytes t4 = b;
  // The type byte 4 is refused as an unknown type.
  t4[1] = 4;
  EXPECT_FALSE(yamux::decodeHeader(t4).ok());
}

// Closes a session when a test ends early, so that its reader ends before the
// task group waits for it.
struct CloseAtEnd {
  std::shared_ptr<yamux::Session> s;
  ~CloseAtEnd() {
    if (s) s->Close();
  }
};

struct SessionPair {
  // One task group serves the readers of both sessions.
  TaskGroup tasks{8};
  std::shared_ptr<yamux::Session> client, server;
  std::shared_ptr<testing::RawPipeEnd> rawServer;
  SessionPair() {
    auto [a, b] = rawPipe();
    rawServer = b;
    // The Start results are dereferenced unchecked, so a failed start fails the test at
    // construction.
    client = *yamux::Session::Start(a, true, tasks);
    server = *yamux::Session::Start(b, false, tasks);
  }
  // Closing both sessions first ends their readers, which tasks.close then waits for.
  ~SessionPair() {
    client->Close();
    server->Close();
    tasks.close();
  }
};

// Stops on an error as well as at a clean end, so callers tell the two apart only by comparing the
// content.
Bytes readAll(RawStream& s) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(Yamux, StreamsCarryDataBeyondTheWindowAndHalfClose) {
  SessionPair p;
  auto ctx = Context::withTimeout(Context::background(), 10s);
  auto s = p.client->Open(ctx);
  ASSERT_TRUE(s.ok());
  auto in = p.server->Accept(ctx);
  ASSERT_TRUE(in.ok());
  // 1 MiB is more than one window, so the writer stalls until the reader's window updates let it
  // go on.
  Bytes big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  std::thread w([&] {
    EXPECT_FALSE((*s)->Write(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
    (*s)->CloseWrite();
  });
  // readAll returns only after the end sent by CloseWrite, so the full 1 MiB must arrive and then
  // the end.
  EXPECT_EQ(readAll(**in), big);
  w.join();
  // The other direction still works after the half-close.
  ASSERT_FALSE((*in)->Write(reinterpret_cast<const std::uint8_t*>("back"), 4));
  (*in)->CloseWrite();
  EXPECT_EQ(readAll(**s), "back");

  // A reset reaches the peer as an error; a second stream is unaffected.
  auto s2 = p.client->Open(ctx);
  ASSERT_TRUE((*s2)->Write(reinterpret_cast<const std::uint8_t*>("x"), 1).ok());
  auto in2 = p.server->Accept(ctx);
  ASSERT_TRUE(in2.ok());
  (*s2)->Reset();
  std::uint8_t buf[8];
  // r starts at 1 so the loop runs. Up to three reads are allowed because the "x" byte may be
  // delivered before the reset does.
  Result<std::size_t> r = std::size_t{1};
  for (int i = 0; i < 3 && r.ok() && *r > 0; ++i) r = (*in2)->Read(buf, sizeof buf);
  EXPECT_FALSE(r.ok());

  // Read deadlines end a wait.
  auto s3 = p.client->Open(ctx);
  (*s3)->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
  auto late = (*s3)->Read(buf, sizeof buf);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(errStreamDeadline()));
}

TEST(Yamux, AnswerThenCloseAndDropReachesThePeerAsAnEnd) {
  // A handler that writes its answer, closes and lets go of the stream while
  // the asker has not half-closed: the asker reads the answer and a clean end.
  SessionPair p;
  auto ctx = Context::withTimeout(Context::background(), 10s);
  auto s = p.client->Open(ctx);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Write(reinterpret_cast<const std::uint8_t*>("ask"), 3));
  {
    auto in = p.server->Accept(ctx);
    ASSERT_TRUE(in.ok());
    ASSERT_FALSE((*in)->Write(reinterpret_cast<const std::uint8_t*>("answer"), 6));
    (*in)->CloseWrite();
    (*in)->CloseRead();
  }
  std::this_thread::sleep_for(50ms);  // let a stray reset arrive before the reads
  std::uint8_t buf[16];
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(buf), *n), "answer");
  auto end = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(end.ok()) << end.error().message();
  // The end must read as zero bytes, not as an error from a reset.
  EXPECT_EQ(*end, 0u);
}

TEST(Yamux, PingsAreAnsweredAndBadFramesEndTheSession) {
  auto [a, b] = rawPipe();
  TaskGroup tasks(4);
  auto server = yamux::Session::Start(b, false, tasks);
  ASSERT_TRUE(server.ok());
  // Ping with SYN is answered with ACK and the same value.
  Bytes ping = yamux::encodeHeader({yamux::Type::Ping, yamux::SYN, 0, 0x11223344});
  ASSERT_FALSE(a->Write(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()));
  std::uint8_t buf[12];
  std::size_t got = 0;
  while (got < 12) got += *a->Read(buf + got, 12 - got);
  // In the reply the type byte 02 is Ping, the flags 0002 are ACK, and the value 11223344 comes
  // back unchanged.
  EXPECT_EQ(hexEncode(ByteView(reinterpret_cast<char*>(buf), 12)), "000200020000000011223344");

  // Data beyond the window on a new stream ends the session with go-away.
  Bytes syn = yamux::encodeHeader({yamux::Type::WindowUpdate, yamux::SYN, 1, 0});
  // The header alone declares a length past the window, so the session must end without any body
  // bytes arriving.
  Bytes flood = yamux::encodeHeader({yamux::Type::Data, 0, 1, yamux::kInitialWindow + 1});
  a->Write(reinterpret_cast<const std::uint8_t*>(syn.data()), syn.size());
  a->Write(reinterpret_cast<const std::uint8_t*>(flood.data()), flood.size());
  // Polls for at most 200 × 5 ms, about one second.
  for (int i = 0; i < 200 && !(*server)->IsClosed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE((*server)->IsClosed());
  EXPECT_NE((*server)->Err().message().find("larger than the window"), std::string::npos);
  (*server)->Close();  // a session that stayed open would keep its reader waiting
  tasks.close();
}

TEST(Yamux, DataFramesThatTogetherPassTheWindowEndTheSession) {
  // A peer that sends frames of 64 KiB without waiting for window updates:
  // up to the window they are taken, one byte beyond it ends the session.
  const std::uint32_t frame = 64 * 1024;
  struct Case {
    std::uint32_t total;
    bool ends;
  } cases[] = {{yamux::kInitialWindow, false}, {yamux::kInitialWindow + 1, true}, {5 * frame, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    auto [a, b] = rawPipe();
    TaskGroup tasks(2);
    auto server = yamux::Session::Start(b, false, tasks);
    ASSERT_TRUE(server.ok());
    // The closer makes sure the reader finishes before tasks is destroyed, even when an assertion
    // returns early.
    CloseAtEnd closer{*server};
    Bytes out = yamux::encodeHeader({yamux::Type::WindowUpdate, yamux::SYN, 1, 0});
    // Data goes in 64 KiB frames, and the last frame carries whatever is left of c.total.
    for (std::uint32_t sent = 0; sent < c.total;) {
      std::uint32_t n = std::min(frame, c.total - sent);
      out += yamux::encodeHeader({yamux::Type::Data, 0, 1, n}) + Bytes(n, 'd');
      sent += n;
    }
    // A ping behind the data: its answer shows the data before it was handled.
    out += yamux::encodeHeader({yamux::Type::Ping, yamux::SYN, 0, 7});
    ASSERT_FALSE(a->Write(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    if (c.ends) {
      // Polls for up to 400 × 5 ms, about two seconds.
      for (int i = 0; i < 400 && !(*server)->IsClosed(); ++i) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE((*server)->IsClosed());
      EXPECT_NE((*server)->Err().message().find("exceeded the receive window"), std::string::npos)
          << (*server)->Err().message();
    } else {
      Bytes got;
      std::uint8_t buf[64];
      // Reads until the ping's ACK with value 7 appears, skipping any window updates sent before
      // it.
      while (got.find(yamux::encodeHeader({yamux::Type::Ping, yamux::ACK, 0, 7})) == Bytes::npos) {
        auto n = a->Read(buf, sizeof buf);
        ASSERT_TRUE(n.ok() && *n > 0);
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      EXPECT_FALSE((*server)->IsClosed()) << (*server)->Err().message();
    }
  }
}

TEST(Yamux, StreamsBeyondThePendingLimitAreReset) {
  // A peer that opens streams nobody accepts: past the limit each new one is
  // reset, and the session itself goes on.
  auto [a, b] = rawPipe();
  TaskGroup tasks(2);
  auto server = yamux::Session::Start(b, false, tasks);
  ASSERT_TRUE(server.ok());
  CloseAtEnd closer{*server};
  Bytes out;
  // Two more streams than the limit. The odd IDs 1, 3, 5 and so on are new streams from the peer's
  // side.
  const std::uint32_t n = yamux::kMaxPendingAccept + 2;
  for (std::uint32_t i = 0; i < n; ++i) out += yamux::encodeHeader({yamux::Type::WindowUpdate, yamux::SYN, 2 * i + 1, 0});
  out += yamux::encodeHeader({yamux::Type::Ping, yamux::SYN, 0, 7});
  ASSERT_FALSE(a->Write(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  std::vector<std::uint32_t> reset;
  std::size_t acked = 0;
  // Frame headers are read until the pong. The ping was sent after every SYN, so by then each
  // stream has been either acknowledged or reset.
  for (bool pong = false; !pong;) {
    std::uint8_t h[yamux::kHeaderSize];
    for (std::size_t got = 0; got < sizeof h;) {
      auto k = a->Read(h + got, sizeof h - got);
      ASSERT_TRUE(k.ok() && *k > 0);
      got += *k;
    }
    auto f = yamux::decodeHeader(ByteView(reinterpret_cast<char*>(h), sizeof h));
    ASSERT_TRUE(f.ok());
    if (f->type == yamux::Type::Ping) pong = true;
    else if (f->flags & yamux::RST) reset.push_back(f->streamID);
    else if (f->flags & yamux::ACK) acked++;
  }
  EXPECT_EQ(acked, yamux::kMaxPendingAccept);
  // The first kMaxPendingAccept streams are acknowledged, and exactly the last two IDs are reset.
  EXPECT_EQ(reset, (std::vector<std::uint32_t>{2 * (n - 2) + 1, 2 * (n - 1) + 1}));
  EXPECT_FALSE((*server)->IsClosed());
}

TEST(Yamux, MalformedFramesEndTheSession) {
  // The stream ID 2 has the server's own parity, so a SYN on it from the peer is treated as
  // malformed.
  const std::pair<const char*, Bytes> cases[] = {
      {"version 1", Bytes("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12)},
      {"type 9", Bytes("\x00\x09\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12)},
      {"data on stream 0", Bytes("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12)},
      {"our own parity", yamux::encodeHeader({yamux::Type::WindowUpdate, yamux::SYN, 2, 0})},
  };
  for (const auto& [name, frame] : cases) {
    auto [a, b] = rawPipe();
    TaskGroup tasks(2);
    auto server = yamux::Session::Start(b, false, tasks);
    a->Write(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    // Polls for up to about one second; each case then closes its session and task group before
    // the next case starts.
    for (int i = 0; i < 200 && !(*server)->IsClosed(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE((*server)->IsClosed()) << name;
    (*server)->Close();
    tasks.close();
  }
}

}  // namespace
}  // namespace lk::p2p
