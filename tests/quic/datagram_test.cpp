// Datagram sizes and queue limits: the engine over the simulated link, and the
// blocking calls over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "engine_access.h"
#include "link_sim.h"
#include "loopback.h"

using namespace lk::quic;
using namespace lk::quic::testing;
using namespace std::chrono_literals;

namespace {

Settings WithDatagrams(bool server, std::vector<std::string>* debug = nullptr) {
  Settings s = TestSettings();
  s.enableDatagrams = true;
  if (server) {
    std::string err;
    s.tls.credentials = TlsCredentials::SelfSigned("localhost", &err);
    s.tls.verifyPeer = nullptr;
  }
  if (debug) s.debugLog = [debug](const std::string& l) { debug->push_back(l); };
  return s;
}

bool Established(LinkSim& sim) {
  return sim.RunUntil([&] { return sim.Client().HandshakeComplete() && sim.Server() && sim.Server()->HandshakeComplete(); },
                      10s);
}

}  // namespace

TEST(Datagrams, SizeStartsAt1243AndFollowsPathMtuDiscovery) {
  struct Case {
    bool discovery;
    std::size_t after;
  } cases[] = {{false, 1243}, {true, 1452 - 37}};
  for (const Case& c : cases) {
    Settings client = WithDatagrams(false);
    client.disablePathMtuDiscovery = !c.discovery;
    LinkSim sim(client, WithDatagrams(true));
    ASSERT_TRUE(sim.RunUntil([&] { return sim.Client().HandshakeComplete(); }, 10s));
    EXPECT_EQ(sim.Client().MaxDatagramSize(), 1243u);
    std::vector<std::uint8_t> d(1244, 7);
    bool full = false;
    QuicError e = sim.Client().QueueDatagram(d.data(), d.size(), &full);
    EXPECT_EQ(e.kind, QuicError::Kind::DatagramTooLarge);
    EXPECT_EQ(e.message, "DATAGRAM frame too large");
    EXPECT_EQ(e.code, 1243u);
    // Past discovery (or not), the largest allowed payload arrives whole.
    sim.RunUntil([] { return false; }, 3s);
    EXPECT_EQ(sim.Client().MaxDatagramSize(), c.after) << c.discovery;
    d.resize(c.after);
    ASSERT_FALSE(sim.Client().QueueDatagram(d.data(), d.size(), &full));
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(sim.RunUntil([&] { return sim.Server()->TakeDatagram(&got); }, 3s)) << c.discovery;
    EXPECT_EQ(got, d);
  }
}

TEST(Datagrams, APeerFrameLimitBelowTheFrameOverheadLeavesNoRoom) {
  // The announced limit covers the type byte and the length field too: a
  // payload is sendable only when its whole frame fits, and a tiny limit must
  // not wrap the allowed size around (the peer would close the connection).
  struct Case {
    std::uint64_t announced;
    std::size_t room;  // the largest payload allowed; none at all when announced < 3
  } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 2}, {100, 97}, {16383, 1243}};
  for (const Case& c : cases) {
    LinkSim sim(WithDatagrams(false), WithDatagrams(true));
    ASSERT_TRUE(Established(sim));
    EngineTestAccess::AnnounceDatagramFrame(sim.Client(), *sim.Server(), c.announced);
    ConnectionEngine& client = sim.Client();
    EXPECT_EQ(client.MaxDatagramSize(), c.room) << c.announced;
    std::vector<std::uint8_t> d(c.room + 1, 9), got;
    bool full = false;
    QuicError e = client.QueueDatagram(d.data(), d.size(), &full);
    EXPECT_EQ(e.kind, QuicError::Kind::DatagramTooLarge) << c.announced;
    EXPECT_EQ(e.message, "DATAGRAM frame too large");
    EXPECT_EQ(e.code, c.room);
    d.resize(c.room);
    e = client.QueueDatagram(d.data(), d.size(), &full);
    if (c.announced < 3) {
      EXPECT_EQ(e.kind, QuicError::Kind::DatagramTooLarge) << "even an empty payload: " << c.announced;
      EXPECT_EQ(e.code, 0u);
    } else {
      ASSERT_FALSE(e) << c.announced << ": " << e.message;
      ASSERT_TRUE(sim.RunUntil([&] { return sim.Server()->TakeDatagram(&got); }, 3s)) << c.announced;
      EXPECT_EQ(got, d);
    }
    sim.RunUntil([] { return false; }, 1s);
    EXPECT_FALSE(client.CloseError()) << c.announced << ": " << client.CloseError().message;
    EXPECT_FALSE(sim.Server()->CloseError()) << c.announced << ": " << sim.Server()->CloseError().message;
  }
}

TEST(Datagrams, SendQueueHolds16384AndRefusesAfterClose) {
  LinkSim sim(WithDatagrams(false), WithDatagrams(true));
  ASSERT_TRUE(Established(sim));
  ConnectionEngine& c = sim.Client();
  std::uint8_t b[10] = {};
  bool full = false;
  for (int i = 0; i < 16384; i++) ASSERT_FALSE(c.QueueDatagram(b, sizeof b, &full) || full) << i;
  EXPECT_FALSE(c.QueueDatagram(b, sizeof b, &full));
  EXPECT_TRUE(full) << "the 16385th waits";
  // One packet carries one datagram: after a write pass there is room again.
  TxBatch tx;
  c.WritePackets(tx, sim.Now());
  EXPECT_FALSE(c.QueueDatagram(b, sizeof b, &full));
  EXPECT_FALSE(full);
  // After the end, the closing error (not a silent success).
  c.CloseWithError(5, "done", sim.Now());
  EXPECT_EQ(c.QueueDatagram(b, sizeof b, &full).kind, QuicError::Kind::Application);
}

TEST(Datagrams, OnlyRoomInAFullSendQueueWakesTheDatagramWaiters) {
  LinkSim sim(WithDatagrams(false), WithDatagrams(true));
  ASSERT_TRUE(Established(sim));
  ConnectionEngine& c = sim.Client();
  std::uint8_t b[10] = {};
  bool full = false;
  TxBatch tx;
  // Sending from a queue with room wakes nobody: the readers wait on the
  // same signal and would wake for nothing.
  c.TakeDatagramWakeup();
  ASSERT_FALSE(c.QueueDatagram(b, sizeof b, &full));
  c.WritePackets(tx, sim.Now());
  EXPECT_FALSE(c.TakeDatagramWakeup());
  // Sending from a full one wakes the blocked senders.
  while (!full) ASSERT_FALSE(c.QueueDatagram(b, sizeof b, &full));
  TxBatch tx2;
  c.WritePackets(tx2, sim.Now());
  EXPECT_TRUE(c.TakeDatagramWakeup());
}

TEST(Datagrams, ReceiveListHolds32768AndDropsTheRestWithADebugLine) {
  std::vector<std::string> debug;
  LinkSim sim(WithDatagrams(false), WithDatagrams(true, &debug));
  ASSERT_TRUE(Established(sim));
  const int kSent = 32768 + 3;
  int queued = 0;
  sim.onStep = [&] {
    bool full = false;
    while (queued < kSent) {
      std::uint8_t b[12];
      std::memcpy(b, &queued, sizeof queued);
      std::memset(b + 4, 0, 8);
      if (sim.Client().QueueDatagram(b, sizeof b, &full) || full) break;
      queued++;
    }
  };
  ASSERT_TRUE(sim.RunUntil([&] { return debug.size() == 3; }, 120s)) << debug.size();
  EXPECT_EQ(debug[0], "Discarding received DATAGRAM frame (12 bytes payload)");
  std::vector<std::uint8_t> got;
  for (int i = 0; i < 32768; i++) {
    ASSERT_TRUE(sim.Server()->TakeDatagram(&got)) << i;
    int n;
    std::memcpy(&n, got.data(), sizeof n);
    ASSERT_EQ(n, i) << "in order";
  }
  EXPECT_FALSE(sim.Server()->TakeDatagram(&got));
}

// A connection whose settings ask for a reader keeps received datagrams only
// while it has one: before, arrivals are dropped with the full queue's debug
// line; letting the reader go drops those still waiting.
TEST(Datagrams, WithoutAReaderArrivalsAreDropped) {
  std::vector<std::string> debug;
  Settings server = WithDatagrams(true, &debug);
  server.datagramsNeedReader = true;
  LinkSim sim(WithDatagrams(false), server);
  ASSERT_TRUE(Established(sim));
  auto send = [&](std::uint8_t tag) {
    std::uint8_t b[3] = {tag, tag, tag};
    bool full = false;
    ASSERT_FALSE(sim.Client().QueueDatagram(b, sizeof b, &full));
    ASSERT_FALSE(full);
    sim.RunUntil([] { return false; }, 100ms);
  };
  std::vector<std::uint8_t> got;
  send(1);
  EXPECT_FALSE(sim.Server()->TakeDatagram(&got));
  ASSERT_EQ(debug, std::vector<std::string>{"Discarding received DATAGRAM frame (3 bytes payload)"});

  sim.Server()->KeepReceivedDatagrams(true);
  send(2);
  send(3);
  ASSERT_TRUE(sim.Server()->TakeDatagram(&got));
  EXPECT_EQ(got, std::vector<std::uint8_t>(3, 2));
  sim.Server()->KeepReceivedDatagrams(false);
  EXPECT_FALSE(sim.Server()->TakeDatagram(&got));  // 3 was waiting
  send(4);
  EXPECT_FALSE(sim.Server()->TakeDatagram(&got));
  EXPECT_EQ(debug.size(), 2u);
}

TEST(Datagrams, ReceiveWithContextsAndAfterTheEnd) {
  Pair p;
  p.serverSettings.enableDatagrams = p.clientSettings.enableDatagrams = true;
  ASSERT_TRUE(p.Connect());
  auto canceled = lk::Context::withCancel(lk::Context::background());
  canceled->cancel();
  QuicError e;
  auto t0 = Now();
  EXPECT_TRUE(p.sc->ReceiveDatagram(canceled, &e).empty());
  EXPECT_EQ(e.kind, QuicError::Kind::Canceled);
  EXPECT_LT(Now() - t0, 1s);
  const std::uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
  ASSERT_FALSE(p.cc->SendDatagram(a, sizeof a));
  ASSERT_FALSE(p.cc->SendDatagram(b, sizeof b));
  // Both arrive; then the sender ends the connection.
  std::this_thread::sleep_for(200ms);
  p.cc->CloseWithError(3, "bye");
  ASSERT_TRUE(p.sc->WaitClosed(In(3000ms)));
  // A waiting payload comes first, even with a cancelled context; then the closing error.
  e = {};
  EXPECT_EQ(p.sc->ReceiveDatagram(canceled, &e), std::vector<std::uint8_t>(a, a + 3));
  EXPECT_EQ(p.sc->ReceiveDatagram(In(1000ms), &e), std::vector<std::uint8_t>(b, b + 2));
  EXPECT_FALSE(e);
  EXPECT_TRUE(p.sc->ReceiveDatagram(In(1000ms), &e).empty());
  EXPECT_EQ(e.kind, QuicError::Kind::Application);
  EXPECT_EQ(e.code, 3u);
  // Without datagrams in the settings, receiving fails at once.
  Pair q;
  ASSERT_TRUE(q.Connect());
  EXPECT_TRUE(q.cc->ReceiveDatagram(In(5000ms), &e).empty());
  EXPECT_EQ(e.message, "datagram support disabled");
}

TEST(Datagrams, ABatchedReceiveTakesThoseWaitingUpToItsLimitInOrder) {
  Pair p;
  p.serverSettings.enableDatagrams = p.clientSettings.enableDatagrams = true;
  ASSERT_TRUE(p.Connect());
  for (int i = 0; i < 5; i++) {
    std::string d = "datagram " + std::to_string(i);
    ASSERT_FALSE(p.cc->SendDatagram(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()));
  }
  std::this_thread::sleep_for(200ms);
  auto bg = lk::Context::background();
  auto canceled = lk::Context::withCancel(bg);
  canceled->cancel();
  std::vector<std::vector<std::uint8_t>> got;
  QuicError e;
  EXPECT_EQ(p.sc->ReceiveDatagrams(bg, &got, 3, &e), 3u);
  // Those waiting come before the context's end is looked at.
  EXPECT_EQ(p.sc->ReceiveDatagrams(canceled, &got, 10, &e), 2u);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(std::string(got[i].begin(), got[i].end()), "datagram " + std::to_string(i));
  EXPECT_FALSE(e);
  EXPECT_EQ(p.sc->ReceiveDatagrams(canceled, &got, 10, &e), 0u);
  EXPECT_EQ(e.kind, QuicError::Kind::Canceled);
  // A waiting reader is woken by the connection's end.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    p.cc->CloseWithError(4, "bye");
  });
  e = {};
  EXPECT_EQ(p.sc->ReceiveDatagrams(bg, &got, 10, &e), 0u);
  closer.join();
  EXPECT_EQ(e.kind, QuicError::Kind::Application);
  EXPECT_EQ(got.size(), 5u);
}

TEST(Datagrams, SmallOnesLeaveInBatchesTheKernelTakes) {
  // A burst of short ones, larger than the send queue: they leave in sends
  // the kernel takes (at most 64 segments each), the sender waits for room,
  // and the connection stays up.
  Pair p;
  p.serverSettings.enableDatagrams = p.clientSettings.enableDatagrams = true;
  ASSERT_TRUE(p.Connect());
  std::vector<std::string> burst(20000, std::string(100, 'd'));
  std::vector<std::string_view> views(burst.begin(), burst.end());
  std::size_t queued = 0;
  QuicError e = p.cc->SendDatagrams(views.data(), views.size(), In(10s), &queued);
  EXPECT_FALSE(e) << e.message;
  EXPECT_EQ(queued, burst.size());
  EXPECT_FALSE(p.cc->Err());
}

TEST(Datagrams, ReceivedFrameOver16383BytesClosesWithProtocolViolation) {
  // Encoded frame sizes at and just past the limit, with and without a length field.
  struct Case {
    bool withLength;
    std::size_t payload;
    bool accepted;
  } cases[] = {{true, 16380, true}, {true, 16381, false}, {false, 16382, true}, {false, 16383, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + (c.withLength ? " with length" : " to the end"));
    LinkSim sim(WithDatagrams(false), WithDatagrams(true));
    ASSERT_TRUE(Established(sim));
    std::vector<std::uint8_t> payload(c.payload, 0x5c);
    std::vector<std::uint8_t> frame;
    frame.push_back(c.withLength ? 0x31 : 0x30);
    if (c.withLength) {
      frame.push_back(static_cast<std::uint8_t>(0x40 | (c.payload >> 8)));
      frame.push_back(static_cast<std::uint8_t>(c.payload & 0xff));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    EngineTestAccess::Deliver(sim.Client(), *sim.Server(), frame, sim.Now());
    std::vector<std::uint8_t> got;
    if (c.accepted) {
      EXPECT_FALSE(sim.Server()->CloseError());
      ASSERT_TRUE(sim.Server()->TakeDatagram(&got));
      EXPECT_EQ(got, payload);
      continue;
    }
    const QuicError& e = sim.Server()->CloseError();
    EXPECT_EQ(e.kind, QuicError::Kind::Transport);
    EXPECT_EQ(e.code, 0x0au) << "PROTOCOL_VIOLATION";
    EXPECT_EQ(e.message, "transport error 10: DATAGRAM frame too large");
    EXPECT_FALSE(sim.Server()->TakeDatagram(&got));
    // The client hears the same error.
    ASSERT_TRUE(sim.RunUntil([&] { return bool(sim.Client().CloseError()); }, 5s));
    EXPECT_EQ(sim.Client().CloseError().code, 0x0au);
    EXPECT_NE(sim.Client().CloseError().message.find("DATAGRAM frame too large"), std::string::npos)
        << sim.Client().CloseError().message;
  }
}

TEST(Datagrams, ABurstIsQueuedInOrderAndStopsAtADatagramThatIsRefused) {
  Pair p;
  p.serverSettings.enableDatagrams = p.clientSettings.enableDatagrams = true;
  ASSERT_TRUE(p.Connect());
  std::string tooLarge(p.cc->MaxDatagramSize() + 1, 'L');
  std::vector<std::string> burst;
  for (int i = 0; i < 100; i++) burst.push_back("datagram " + std::to_string(i));
  burst.insert(burst.begin() + 60, tooLarge);
  std::vector<std::string_view> views(burst.begin(), burst.end());
  std::size_t queued = 0;
  QuicError e = p.cc->SendDatagrams(views.data(), views.size(), In(1000ms), &queued);
  EXPECT_EQ(e.kind, QuicError::Kind::DatagramTooLarge);
  EXPECT_EQ(queued, 60u) << "those before the refused one";
  ASSERT_FALSE(p.cc->SendDatagrams(views.data() + 61, views.size() - 61, In(1000ms), &queued));
  EXPECT_EQ(queued, 40u);
  EXPECT_FALSE(p.cc->SendDatagrams(views.data(), 0, In(1000ms), &queued));
  EXPECT_EQ(queued, 0u);
  // In order, on loopback: sent from this thread, with nothing else lost.
  for (std::size_t i = 0; i < burst.size(); i++) {
    if (i == 60) continue;
    QuicError re;
    auto d = p.sc->ReceiveDatagram(In(2000ms), &re);
    ASSERT_FALSE(re) << i << ": " << re.message;
    ASSERT_EQ(std::string(d.begin(), d.end()), burst[i]);
  }
  // On a closed connection: the closing error, nothing queued.
  p.cc->CloseWithError(0, "");
  e = p.cc->SendDatagrams(views.data(), 1, In(1000ms), &queued);
  EXPECT_TRUE(e);
  EXPECT_EQ(queued, 0u);
}
