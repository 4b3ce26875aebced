// The endpoint's socket behaviour with injected errno values and buffer caps.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "loopback.h"
#include "quic/default_recovery.h"
#include "quic/socket_buffers.h"

using namespace lk::quic;
using namespace lk::quic::testing;
using namespace std::chrono_literals;

namespace {

// Buffer sizes as a system with a cap reports them.
SocketOps CappedBuffers(int before, int after) {
  // Starts from the default operations; only the buffer-size options are overridden below, so
  // every other call reaches the saved defaults.
  SocketOps ops;
  // Shared by both lambdas and by every copy of the returned ops: a set changes what later gets
  // report, which is how a cap is modelled.
  auto size = std::make_shared<int>(before);
  auto real = ops.getsockopt;
  ops.getsockopt = [size, real](int fd, int level, int opt, void* v, socklen_t* len) {
    // Receive and send sizes read the same value, so a test sees one number for both sides.
    if (level == SOL_SOCKET && (opt == SO_RCVBUF || opt == SO_SNDBUF)) {
      *static_cast<int*>(v) = *size;
      return 0;
    }
    return real(fd, level, opt, v, len);
  };
  auto realSet = ops.setsockopt;
  // Any set of these four options succeeds and makes later reads report after, whatever size was
  // asked for; with before and after equal the set has no effect, as on a capped system.
  ops.setsockopt = [size, after, realSet](int fd, int level, int opt, const void* v, socklen_t len) {
    if (level == SOL_SOCKET && (opt == SO_RCVBUF || opt == SO_SNDBUF || opt == SO_RCVBUFFORCE || opt == SO_SNDBUFFORCE)) {
      *size = after;
      return 0;
    }
    return realSet(fd, level, opt, v, len);
  };
  return ops;
}

// Sends n bytes of 'q' from the client on a new stream and reads them back on the server; returns
// an empty string when every byte arrives intact, otherwise text naming the step that failed.
std::string Echo(Pair& p, std::size_t n) {
  QuicError e;
  auto s = p.cc->OpenStream(In(2000ms), &e);
  if (!s) return "open: " + e.message;
  std::string data(n, 'q');
  // The writer runs on its own thread so the server can read while data is still being written; it
  // captures by reference, which the join below keeps valid.
  std::thread w([&] {
    QuicError we;
    s->Write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), &we);
    // Closing the write side lets the reader's loop end on Eof.
    s->CloseWrite();
  });
  auto ss = p.sc->AcceptStream(In(5000ms), &e);
  std::string got;
  if (ss) {
    ss->SetReadDeadline(In(10000ms));
    std::uint8_t buf[65536];
    for (;;) {
      QuicError re;
      // Bytes returned together with an error are still appended, so data delivered with the final
      // read is not lost.
      std::size_t k = ss->Read(buf, sizeof buf, &re);
      got.append(reinterpret_cast<char*>(buf), k);
      if (re) {
        // Eof is the normal end and leaves e as it was; any other error is kept for the returned
        // message.
        if (re.kind != QuicError::Kind::Eof) e = re;
        break;
      }
    }
  }
  // Joined before any return, including when accept failed, so the thread never outlives s and
  // data.
  w.join();
  if (!ss) return "accept: " + e.message;
  // For example a stream cut after 131072 of 262144 bytes yields "got 131072 bytes: " followed by
  // the error text.
  if (got != data) return "got " + std::to_string(got.size()) + " bytes: " + e.message;
  return "";
}

}  // namespace

TEST(SocketBuffers, OutcomesAndTexts) {
  const int k = 1024;
  struct Case {
    const char* name;
    int before, after;
    std::string err;
  } cases[] = {
      {"already large", 64 << 20, 64 << 20, ""},
      {"raised", 416 * k, 64 << 20, ""},
      {"capped", 416 * k, 416 * k, "failed to increase receive buffer size (wanted: 32768 kiB, got 416 kiB)"},
      {"short",
       416 * k,
       1024 * k,
       "failed to sufficiently increase receive buffer size (was: 416 kiB, wanted: 32768 kiB, got: 1024 kiB)"},
  };
  // Wanted is 32 MiB (32768 kiB). Already large: 64 MiB before, nothing to do. Raised: the set
  // reports 64 MiB. Capped: the size stays at 416 kiB. Short: it grows to 1024 kiB, still below
  // 32768. True selects the receive side, as the texts show.
  for (const Case& c : cases) EXPECT_EQ(SetSocketBuffer(CappedBuffers(c.before, c.after), -1, true), c.err) << c.name;
  // Only getsockopt fails; the error text comes from errno, and false selects the send side.
  SocketOps broken;
  broken.getsockopt = [](int, int, int, void*, socklen_t*) {
    errno = EBADF;
    return -1;
  };
  EXPECT_EQ(SetSocketBuffer(broken, -1, false), "failed to determine send buffer size: Bad file descriptor");
}

TEST(SocketBuffers, OneWarningPerProcessAndNoneWhenSwitchedOff) {
  // The warning is printed at most once per process, so the flag is reset first; an earlier test
  // could already have used it.
  ResetBufferWarning();
  ::testing::internal::CaptureStderr();
  // Three endpoints, each capped at 416 kiB, must still print a single warning.
  for (int i = 0; i < 3; i++) {
    std::string err;
    auto ep = Endpoint::Open("127.0.0.1:0", &err, CappedBuffers(416 * 1024, 416 * 1024));
    ASSERT_TRUE(ep) << err;
    ep->Close();
  }
  std::string out = ::testing::internal::GetCapturedStderr();
  std::string text = "failed to increase receive buffer size (wanted: 32768 kiB, got 416 kiB). ";
  ASSERT_NE(out.find(text), std::string::npos) << out;
  // Searching again from just past the first match finds a repeat if there is one.
  EXPECT_EQ(out.find(text, out.find(text) + 1), std::string::npos) << "a second warning: " << out;
  EXPECT_EQ(out.find("send buffer"), std::string::npos) << "one warning for both sides";

  // Reset again so that, if nothing is printed, it is the environment variable that suppressed the
  // warning and not the once-per-process flag.
  ResetBufferWarning();
  ::setenv("LK_QUIC_NO_BUFFER_WARNING", "true", 1);
  ::testing::internal::CaptureStderr();
  std::string err;
  auto ep = Endpoint::Open("127.0.0.1:0", &err, CappedBuffers(416 * 1024, 416 * 1024));
  ASSERT_TRUE(ep) << err;
  ep->Close();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::unsetenv("LK_QUIC_NO_BUFFER_WARNING");
}

// Transient errors on reading and sending never end a connection; data lost
// to them is repaired.
TEST(SocketErrors, TransientErrorsKeepConnections) {
  struct Case {
    const char* name;
    bool onRead;
    int err;
  } cases[] = {
      {"refused on read", true, ECONNREFUSED},
      {"reset on read", true, ECONNRESET},
      {"unreachable on read", true, EHOSTUNREACH},
      {"unreachable on send", false, ENETUNREACH},
      {"full buffer on send", false, EAGAIN},
      {"no buffers on send", false, ENOBUFS},
  };
  for (const Case& c : cases) {
    // The error lasts 200 ms (a network that is down for a moment).
    std::atomic<Time::rep> failUntil{0};
    // Compares raw tick counts, since the atomic holds a count rather than a Time; until failUntil
    // is armed below it is 0.
    auto failing = [&failUntil] { return Now().time_since_epoch().count() < failUntil.load(); };
    SocketOps ops;
    auto realRecv = ops.recvmmsg;
    auto realSend = ops.sendmsg;
    // Only the client endpoint gets the failing operation; the server's socket is left alone.
    if (c.onRead) {
      ops.recvmmsg = [failing, realRecv, c](int fd, mmsghdr* v, unsigned n, int f) {
        if (failing()) {
          errno = c.err;
          return -1;
        }
        return realRecv(fd, v, n, f);
      };
    } else {
      ops.sendmsg = [failing, realSend, c](int fd, const msghdr* m, int f) -> ssize_t {
        if (failing()) {
          errno = c.err;
          return -1;
        }
        return realSend(fd, m, f);
      };
    }
    // p is declared after failUntil in this loop body, so it is destroyed before failUntil is.
    Pair p;
    std::string err;
    p.client = Endpoint::Open("127.0.0.1:0", &err, ops);
    ASSERT_TRUE(p.client) << err;
    ASSERT_TRUE(p.Connect()) << c.name;
    // Armed only after Connect, so the handshake runs without errors and the 200 ms of failures
    // fall on the echo traffic.
    failUntil = (Now() + 200ms).time_since_epoch().count();
    // All 256 KiB must still arrive intact despite the failure window.
    EXPECT_EQ(Echo(p, 256 * 1024), "") << c.name;
    // The client connection must hold no error afterwards.
    EXPECT_FALSE(p.cc->Err()) << c.name << ": " << p.cc->Err().message;
  }
}

TEST(SocketErrors, OtherErrorsEndTheirConnections) {
  // A send error that is not transient ends the connection that sent.
  std::atomic<bool> failSend{false};
  SocketOps ops;
  auto realSend = ops.sendmsg;
  // EPERM is returned for every send once failSend is set, which happens only after the handshake.
  ops.sendmsg = [&failSend, realSend](int fd, const msghdr* m, int f) -> ssize_t {
    if (failSend) {
      errno = EPERM;
      return -1;
    }
    return realSend(fd, m, f);
  };
  Pair p;
  std::string err;
  p.client = Endpoint::Open("127.0.0.1:0", &err, ops);
  ASSERT_TRUE(p.Connect());
  failSend = true;
  QuicError e;
  // An acknowledgement due from the handshake may hit the error first; then
  // the stream is never opened.
  if (auto s = p.cc->OpenStream(In(1000ms), &e)) s->Write(reinterpret_cast<const std::uint8_t*>("x"), 1, &e);
  // Whichever packet hits the error first, the client connection must close within 3 s.
  ASSERT_TRUE(p.cc->WaitClosed(In(3000ms)));
  // The message is the operation name followed by the errno text.
  EXPECT_EQ(p.cc->Err().message, "write to UDP socket: Operation not permitted");

  // A read error that is not transient ends every connection of the socket.
  std::atomic<bool> failRead{false};
  SocketOps rops;
  auto realRecv = rops.recvmmsg;
  rops.recvmmsg = [&failRead, realRecv](int fd, mmsghdr* v, unsigned n, int f) {
    if (failRead) {
      errno = EINVAL;
      return -1;
    }
    return realRecv(fd, v, n, f);
  };
  Pair q;
  // This time only the server endpoint gets the failing receive, so it is opened here and set
  // listening by hand.
  q.server = Endpoint::Open("127.0.0.1:0", &err, rops);
  ASSERT_TRUE(q.server) << err;
  q.server->Listen(q.serverSettings);
  ASSERT_TRUE(q.Connect());
  failRead = true;
  // Its result is ignored: any outcome is acceptable once the server's reads fail.
  Echo(q, 10);  // traffic makes the socket readable
  ASSERT_TRUE(q.sc->WaitClosed(In(3000ms)));
  EXPECT_EQ(q.sc->Err().message, "read from UDP socket: Invalid argument");
  // Accept must return nothing within 100 ms.
  EXPECT_FALSE(q.server->Accept(In(100ms), &e));
}

namespace {
// Records the ECN codepoint of every 1-RTT packet the engine hands over.
class RecordingTracker : public AckTracker {
 public:
  // Owns the wrapped tracker and shares the counter with the test, which reads it after the
  // connection has built the tracker through its factory.
  RecordingTracker(std::unique_ptr<AckTracker> inner, std::shared_ptr<std::atomic<int>> ce)
      : inner_(std::move(inner)), ce_(std::move(ce)) {}
  bool ReceivedPacket(PacketNumber pn, Ecn ecn, Time t, bool ae) override {
    // Counts before forwarding; every call, counted or not, is passed to inner_ unchanged.
    if (ecn == Ecn::Ce) (*ce_)++;
    return inner_->ReceivedPacket(pn, ecn, t, ae);
  }
  const AckFrame* GetAckFrame(Time now, bool onlyIfDue) override { return inner_->GetAckFrame(now, onlyIfDue); }
  Time GetAlarmTimeout() const override { return inner_->GetAlarmTimeout(); }
  void IgnoreBelow(PacketNumber pn) override { inner_->IgnoreBelow(pn); }
  bool IsPotentiallyDuplicate(PacketNumber pn) const override { return inner_->IsPotentiallyDuplicate(pn); }

 private:
  std::unique_ptr<AckTracker> inner_;
  std::shared_ptr<std::atomic<int>> ce_;
};
}  // namespace

TEST(SocketEcn, ReceivedCodepointsReachTheAckTracker) {
  auto ce = std::make_shared<std::atomic<int>>(0);
  Pair p;
  // The factory wraps the default tracker for every tracker the server builds; ce is copied into
  // each wrapper.
  p.serverSettings.ackTracker = [ce](const RecoveryParams&) -> std::unique_ptr<AckTracker> {
    return std::make_unique<RecordingTracker>(NewDefaultAckTracker(2, std::chrono::milliseconds(25), false), ce);
  };
  // The client's own marks would override its socket's codepoint on the
  // packets that carry them (how many do depends on how soon its path is
  // validated): with marking off, the socket's codepoint is on every packet.
  ::setenv("LK_QUIC_DISABLE_ECN", "1", 1);
  // The variable is removed right after Connect so it does not reach later tests.
  bool connected = p.Connect();
  ::unsetenv("LK_QUIC_DISABLE_ECN");
  ASSERT_TRUE(connected);
  // Nothing has been marked yet, so the count is still zero.
  EXPECT_EQ(ce->load(), 0);
  // Everything the client sends from now on is marked Congestion Experienced.
  int tos = 0x03;
  // The low two bits of IP_TOS form the ECN field; 0x03 sets both.
  ASSERT_EQ(setsockopt(p.client->Fd(), IPPROTO_IP, IP_TOS, &tos, sizeof tos), 0);
  EXPECT_EQ(Echo(p, 64 * 1024), "");
  // At least one packet from the echo must reach the tracker with the mark.
  EXPECT_GT(ce->load(), 0);
}
